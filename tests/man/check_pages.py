#!/usr/bin/env python3
"""Checks the manual pages against the build that installs them.

  check_pages.py lint BUILD       every installed program has a page in section 1 or 8; every page
                                  renders without a warning under mandoc and groff (as lintian runs
                                  it); every link points at a page
  check_pages.py variables BUILD SOURCE
                                  every environment variable that an installed program or library
                                  reads in its sources is named on its page

The build is installed into a temporary directory first, so that programs and pages are found as a
user finds them: a program or page added by anyone is checked without a list here. Exit status 0
when all is well, 1 with one line per fault, 77 when a tool that the check needs is missing.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77

# Source folders of the libraries every program may link: a variable that they read may be named on
# a page that the program's page refers to (axo(7), axo_client(3)) instead of the page itself.
LIBRARY_DIRS = ("util", "protocol", "serve", "module", "client", "pwcmp", "qmail", "sql", "sasl")

# Each installed library: the page of its C interface (None for one that reads no variable) and
# the source folder whose variables must be named on that page itself.
LIBRARIES = {
    "nub": (None, "util"),
    "axo-protocol": (None, "protocol"),
    "axo-module": ("axo_module.3", "module"),
    "axo-local": ("axo_module.3", "module"),
    "axo-udp": ("axo_module.3", "module"),
    "axo-v2client": ("axo_client.3", "client"),
    "axo-v1client": ("axo_client.3", "client"),
    "axo-qmail": ("axo_qmail.3", "qmail"),
    "axo-sql": ("axo_sql.3", "sql"),
    "axo-sasl": ("axo_sasl.3", "sasl"),
}


def install(build, dest):
    """Installs the build below dest (prefix /usr). The component install writes a manifest of its
    own, so the build's install_manifest.txt, which another test reads, is left alone."""
    env = dict(os.environ, DESTDIR=dest)
    r = subprocess.run(["cmake", "--install", build, "--prefix", "/usr", "--component",
                        "Unspecified"], env=env, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("cmake --install failed:\n" + r.stdout + r.stderr)
    return os.path.join(dest, "usr")


def pages_of(usr):
    """Every installed page by file name (axo-pwfile-local.8), with the path it resolves to."""
    pages = {}
    mandir = os.path.join(usr, "share", "man")
    for section in sorted(os.listdir(mandir)) if os.path.isdir(mandir) else []:
        for name in sorted(os.listdir(os.path.join(mandir, section))):
            pages[name] = os.path.join(mandir, section, name)
    return pages


def program_page(pages, program):
    for section in ("1", "8"):
        if program + "." + section in pages:
            return pages[program + "." + section]
    return None


def lint(build):
    for tool in ("mandoc", "man"):
        if shutil.which(tool) is None:
            print(f"{tool} is not installed")
            return SKIP
    faults = []
    with tempfile.TemporaryDirectory() as dest:
        usr = install(build, dest)
        pages = pages_of(usr)
        for program in sorted(os.listdir(os.path.join(usr, "bin"))):
            if program_page(pages, program) is None:
                faults.append(f"{program}: no manual page in section 1 or 8")
        for name, path in pages.items():
            if os.path.islink(path):
                if not os.path.isfile(path):
                    faults.append(f"{name}: a link to nothing ({os.readlink(path)})")
                continue
            r = subprocess.run(["mandoc", "-T", "lint", "-W", "warning", path],
                               capture_output=True, text=True)
            for line in (r.stdout + r.stderr).splitlines():
                faults.append(line.replace(path, name))
            # What lintian runs: groff's warnings at the width of a terminal.
            env = dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ="", MANWIDTH="80")
            r = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", path],
                               env=env, capture_output=True, text=True)
            for line in r.stderr.splitlines():
                faults.append(f"{name}: {line}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


GETENV = re.compile(r'\bgetenv\("([A-Za-z_][A-Za-z0-9_]*)"\)')
UCSPI_GETENV = re.compile(r'\bucspi_getenv\("([A-Z0-9_]+)"\)')
# The system's own variables, wherever their names are spelled out: tables, constants that
# another unit passes to getenv, names built by changing a digit.
NAME_CONSTANT = re.compile(r'"((?:AXO|BOXKEEP|QMAIL)_[A-Z0-9_]+)"')


def variables_in(path):
    try:
        text = open(path, encoding="utf-8", errors="replace").read()
    except OSError:
        return set()
    names = set(GETENV.findall(text)) | set(NAME_CONSTANT.findall(text))
    for suffix in UCSPI_GETENV.findall(text):
        # The variable a UCSPI server sets: $PROTO followed by the suffix, TCP when unset.
        names |= {"PROTO", "TCP" + suffix}
    return names


def sources_of(build, target):
    """The source files compiled into a target and every library it links, from ninja's plan."""
    r = subprocess.run(["ninja", "-C", build, "-t", "commands", target], capture_output=True,
                       text=True)
    if r.returncode != 0:
        return None
    return sorted(set(re.findall(r"\s-c\s+(\S+)", r.stdout)))


def page_names(path, cache={}):
    if path not in cache:
        text = open(path, encoding="utf-8").read()
        # A variable is named where the page marks it up as one: ".Ev NAME".
        cache[path] = (set(re.findall(r"\bEv\s+([A-Za-z_][A-Za-z0-9_]*)", text)),
                       set(re.findall(r"^\.Xr\s+(\S+)\s+(\d)", text, re.M)))
    return cache[path]


def missing_names(pages, page, wanted, own):
    """The names of `wanted` that the page lacks; those not in `own` may also be on a page that
    it refers to."""
    words, refs = page_names(page)
    referred = set()
    for ref, section in refs:
        target = pages.get(f"{ref}.{section}")
        if target is not None:
            referred |= page_names(target)[0]
    return sorted(n for n in wanted if n not in words and (n in own or n not in referred))


def variables(build, source):
    if shutil.which("ninja") is None or not os.path.exists(os.path.join(build, "build.ninja")):
        print("the build was not made with ninja")
        return SKIP
    source = os.path.realpath(source)
    faults = []
    with tempfile.TemporaryDirectory() as dest:
        usr = install(build, dest)
        pages = pages_of(usr)
        checked = 0
        for program in sorted(os.listdir(os.path.join(usr, "bin"))):
            page = program_page(pages, program)
            files = sources_of(build, program)
            if page is None or files is None:
                faults.append(f"{program}: no page, or no build target of that name")
                continue
            wanted, own = set(), set()
            for f in files:
                names = variables_in(f)
                wanted |= names
                rel = os.path.relpath(os.path.realpath(f), source)
                if rel.split(os.sep)[0] not in LIBRARY_DIRS:
                    own |= names
            for name in missing_names(pages, page, wanted, own):
                faults.append(f"{program}: reads {name}, which {os.path.basename(os.path.realpath(page))} "
                              "does not name")
            checked += 1
        libdir = os.path.join(usr, "lib")
        libs = set()
        for root, _, names in os.walk(libdir):
            for n in names:
                m = re.match(r"lib(.+?)\.(so|a)(\.|$)", n)
                if m:
                    libs.add(m.group(1))
        for lib in sorted(libs):
            # The qmail library's target is axo-qmail-lib: axo-qmail is the module program.
            files = sources_of(build, lib + "-lib")
            if files is None:
                files = sources_of(build, lib)
            if files is None:
                faults.append(f"lib{lib}: no build target of that name")
                continue
            page_name, home = LIBRARIES.get(lib, (None, None))
            wanted, own = set(), set()
            for f in files:
                names = variables_in(f)
                wanted |= names
                if os.path.relpath(os.path.realpath(f), source).split(os.sep)[0] == home:
                    own |= names
            if page_name is None:
                if wanted:
                    faults.append(f"lib{lib}: reads {', '.join(sorted(wanted))} but has no page")
                continue
            if page_name not in pages:
                faults.append(f"lib{lib}: its page {page_name} is not installed")
                continue
            for name in missing_names(pages, pages[page_name], wanted, own):
                faults.append(f"lib{lib}: reads {name}, which {page_name} does not name")
            checked += 1
    if checked == 0:
        faults.append("nothing installed to check")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


def main(argv):
    if len(argv) == 3 and argv[1] == "lint":
        return lint(argv[2])
    if len(argv) == 4 and argv[1] == "variables":
        return variables(argv[2], argv[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
