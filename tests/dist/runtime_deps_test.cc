// scripts/check-runtime-deps on a made-up build: programs copied into its bin/ and a table of
// what each may load.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/testkit.h"

namespace axo::test {
namespace {

// Each test builds a small bin/ directory from copied programs, writes a table of allowed
// libraries and runs the script on both, checking its exit status and what it prints.
const std::string kScript = std::string(AXO_SOURCE_DIR) + "/scripts/check-runtime-deps";

// The comparison must be exact both ways: a library too many and one too few each fail. A table
// entry without a program passes, but a program without an entry does not.
TEST(RuntimeDeps, ExactlyTheListedLibraries) {
  const struct {
    const char* name;
    std::string table;
    int status;
    std::string says;
  } cases[] = {
      {"as listed", "axo-qmail: libcdb.so.1 libc.so.6\naxo-true: libc.so.6\n", 0, ""},
      {"any order, comments, a program not built",
       "# comment\n\naxo-qmail:\tlibc.so.6  libcdb.so.1\naxo-true: libc.so.6\naxo-gone: x\n", 0,
       ""},
      {"one more than listed", "axo-qmail: libc.so.6\naxo-true: libc.so.6\n", 1,
       "axo-qmail needs: libc.so.6 libcdb.so.1\naxo-qmail should need: libc.so.6\n"},
      {"one fewer than listed", "axo-qmail: libcdb.so.1 libc.so.6\naxo-true: libc.so.6 libm.so.6\n",
       1, "axo-true should need: libc.so.6 libm.so.6\n"},
      {"not in the table", "axo-qmail: libcdb.so.1 libc.so.6\n", 1,
       "axo-true is not in"},
      {"a name that only starts the same", "axo-qmail: libcdb.so.1 libc.so.6\naxo-true-x: libc.so.6\n",
       1, "axo-true is not in"},
  };
  TempDir dir;
  std::filesystem::create_directories(dir / "build/bin");
  std::filesystem::copy_file(bin("axo-qmail"), dir / "build/bin/axo-qmail");
  // A system program under an axo- name serves as one that needs libc alone.
  std::filesystem::copy_file("/bin/true", dir / "build/bin/axo-true");
  for (const auto& c : cases) {
    write_file(dir / "table", c.table);
    const Outcome o = run({{kScript, dir / "build", dir / "table"}});
    EXPECT_EQ(c.status, o.status) << c.name << "\n" << o.out;
    // An empty expected text is found in any output, so the passing cases rest on the status.
    EXPECT_NE(std::string::npos, o.out.find(c.says)) << c.name << "\n" << o.out;
  }
}

// A program that loads the shared C++ library fails even when the table lists it.
TEST(RuntimeDeps, SharedCxxRuntimeRefused) {
  TempDir dir;
  std::filesystem::create_directories(dir / "build/bin");
  std::filesystem::copy_file(test_bin("canned-module"), dir / "build/bin/axo-canned");
  // The path after the script text becomes $0 in the shell; sed keeps the bracketed library names.
  const Outcome listing = run({{"sh", "-c", "readelf -d \"$0\" | sed -n 's/.*\\[\\(lib.*\\)\\]$/\\1/p'",
                                dir / "build/bin/axo-canned"}});
  // Without the shared C++ library in the listing, the refusal below would have nothing to act on.
  ASSERT_NE(std::string::npos, listing.out.find("libstdc++")) << listing.out;
  std::string line = "axo-canned:";
  // A program's libraries share one table line, so newlines become spaces.
  for (char ch : listing.out) line += ch == '\n' ? ' ' : ch;
  write_file(dir / "table", line + "\n");
  const Outcome o = run({{kScript, dir / "build", dir / "table"}});
  EXPECT_EQ(1, o.status) << o.out;
  // Status 1 also means a plain mismatch with the table, so the message has to show which rule
  // refused it.
  EXPECT_NE(std::string::npos, o.out.find("needs a shared C++ runtime")) << o.out;
}

}  // namespace
}  // namespace axo::test
