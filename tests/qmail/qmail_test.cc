// The qmail lookup library against installations built in temporary directories: control files,
// users/cdb made by tinycdb's tool, homes with .qmail files, and system accounts through
// nss_wrapper. Every case runs in a fresh child process (the library's state is per process).
#include "axo/qmail.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "axo/module.h"
#include "tests/qmail/qmail_fixture.h"

// The module library's credential slots, which the lookup reads; a module program brings them.
extern "C" {
// Static storage, so the slots start empty. lookup() fills two of them inside a child, and this
// process's own copies stay empty from case to case.
AXO_EXPORT str axo_module_credentials[AXO_CRED_SLOTS];
}

namespace {

using axo::test::in_child;
using axo::test::QmailRoot;
using axo::test::preload_env;
using axo::test::TempDir;
using axo::test::user_record;
using axo::test::write_file;
using Env = std::map<std::string, std::string>;

std::string text(const str& s) { return s.s == nullptr ? "" : std::string(s.s, s.len); }

// A dash of 0 is spelt out as NUL, since a raw zero byte in the text could never equal the C
// strings of the case tables.
std::string describe(const qmail_user_entry& e) {
  std::string dash = e.dash == 0 ? "NUL" : std::string(1, e.dash);
  return text(e.user) + " " + std::to_string(e.uid) + ":" + std::to_string(e.gid) + " " +
         text(e.homedir) + " dash=" + dash + " ext=" + text(e.ext);
}

// System accounts through nss_wrapper, which this binary runs under (see main) with its files at
// fixed paths; each case writes them before its child makes the first account lookup.
class Qmail : public ::testing::Test {
 protected:
  // Called in the parent, as an argument of in_child, so both files are complete before the fork.
  // The alias account is left out unless asked for, because its presence turns an unknown name
  // into a match. Entries of extra replace equal names.
  Env env(bool with_alias = false, Env extra = {}) const {
    write_file(getenv("NSS_WRAPPER_PASSWD"),
               std::string("joe:x:1001:1001::/home/joe:/bin/sh\n"
                           "vp:x:1002:1002::/home/vp:/bin/sh\n") +
                   (with_alias ? "alias:x:1003:1003::/var/qmail/alias:/bin/sh\n" : ""));
    write_file(getenv("NSS_WRAPPER_GROUP"), "joe:x:1001:\n");
    Env e = {{"QMAIL_ROOT", root_.path()}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  // GoogleTest builds a new fixture for each test: the cases of one test share this tree and see
  // each other's files, but nothing passes on to the next test.
  QmailRoot root_;
};

TEST_F(Qmail, NssWrapperIsActive) {
  // Every system-account case below depends on it.
  EXPECT_EQ("1001", in_child(env(), [] {
              // No users/cdb exists here, so the answer has to come from the accounts; 1001 is
              // joe's uid in the file that env() wrote.
              qmail_user_entry e = {};
              if (qmail_init() != 0 || qmail_users_init() != 0) return std::string("init");
              return qmail_users_lookup(&e, "joe", 0) == 1 ? std::to_string(e.uid) : "missing";
            }));
}

// envnoathost falls back on me, and each of them at last on its own name as a literal. Only the
// first newline ends a value, so blanks and a CR remain part of it. An empty file is treated as no
// file, but a file with just a newline sets an empty value and stops the fallback: two such files
// give "|".
TEST(QmailInit, ControlFiles) {
  const struct {
    const char* name;
    const char* envnoathost;  // null: no file
    const char* me;
    const char* want;  // "envnoathost|me"
  } cases[] = {
      {"neither file", nullptr, nullptr, "envnoathost|me"},
      {"me only", nullptr, "host.example\n", "host.example|host.example"},
      {"both", "default.example\n", "host.example\n", "default.example|host.example"},
      {"first line only", "a.example\nb.example\n", "m", "a.example|m"},
      {"blanks and CR stay", " a.example \r\n", nullptr, " a.example \r|me"},
      {"empty file counts as missing", "", "", "envnoathost|me"},
      {"lone newline is an empty value", "\n", "\n", "|"},
  };
  for (const auto& c : cases) {
    QmailRoot root;
    if (c.envnoathost != nullptr) root.control("envnoathost", c.envnoathost);
    if (c.me != nullptr) root.control("me", c.me);
    EXPECT_EQ(c.want, in_child({{"QMAIL_ROOT", root.path()}},
                               [] {
                                 if (qmail_init() != 0) return std::string("failed");
                                 return std::string(qmail_envnoathost) + "|" + qmail_me;
                               }))
        << c.name;
  }
}

TEST(QmailInit, RootAndUnreadableFile) {
  QmailRoot root;
  const std::string got = in_child({{"QMAIL_ROOT", root.path()}}, [] {
    const int r = qmail_init();
    return std::to_string(r) + " " + qmail_root;
  });
  EXPECT_EQ("0 " + root.path(), got);
  // An empty root makes the control files absolute under /control/, which is not there.
  EXPECT_EQ("0 envnoathost", in_child({{"QMAIL_ROOT", ""}}, [] {
              const int r = qmail_init();
              return std::to_string(r) + " " + qmail_envnoathost;
            }));
  // A control file that exists but cannot be read fails the start, also for the superuser.
  std::filesystem::create_directories(root / "control/me");
  // A directory opens for reading but read fails with EISDIR for any user, whereas a file of mode
  // 0 would still be readable for root. The failure must not be taken for a missing file, which
  // would give the default name.
  EXPECT_EQ("-1 EISDIR", in_child({{"QMAIL_ROOT", root.path()}}, [] {
              const int r = qmail_init();
              return std::to_string(r) + (errno == EISDIR ? " EISDIR" : " other");
            }));
}

// Gives "result prefix work", so an empty prefix shows as two spaces. After a miss, work holds the
// last key tried, as ".bar" for sub.foo.bar. Call it after qmail_init and qmail_domains_init, in
// the same child.
std::string domain_lookup(const char* domain) {
  str in = {}, work = {}, prefix = {};
  if (!str_copys(&in, domain)) return "nomem";
  const int r = qmail_domains_lookup(&in, &work, &prefix);
  return std::to_string(r) + " " + text(prefix) + " " + text(work);
}

// The domain is lower-cased and matched whole against locals; both.test, which is in both files,
// gets no prefix, so locals wins. In virtualdomains shorter suffixes follow, each from a dot:
// a.b.test matches .test and gets the prefix wild, and "host." comes down to "." and gets dot. The
// prefix keeps its case, as MixedCase shows. An entry with nothing after the colon is a match with
// an empty prefix, the same answer as for a local domain.
TEST(QmailDomains, Lookups) {
  QmailRoot root;
  root.control("locals", "Foo.BAR\nboth.test\n");
  root.control("virtualdomains",
               "v.test:pre\n.test:wild\nv2.test:MixedCase\nboth.test:x\nempty.example:\n"
               ".:dot\n");
  const struct {
    const char* domain;
    const char* want;         // result, prefix, work string
    const char* want_assume;  // with AXO_QMAIL_ASSUME_LOCAL set (empty)
  } cases[] = {
      {"foo.bar", "1  foo.bar", "1  foo.bar"},
      {"FOO.bar", "1  foo.bar", "1  foo.bar"},
      {"sub.foo.bar", "0  .bar", "1  sub.foo.bar"},  // no suffix matching in locals
      {"V.Test", "1 pre v.test", "1 pre v.test"},
      {"a.b.test", "1 wild .test", "1 wild .test"},
      {"v2.test", "1 MixedCase v2.test", "1 MixedCase v2.test"},
      {"both.test", "1  both.test", "1  both.test"},
      {"empty.example", "1  empty.example", "1  empty.example"},
      {"test", "0  test", "1  test"},
      {"host.", "1 dot .", "1 dot ."},
      {"Other.Example", "0  .example", "1  other.example"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, in_child({{"QMAIL_ROOT", root.path()}},
                               [&] {
                                 if (qmail_init() != 0 || qmail_domains_init() != 0)
                                   return std::string("init");
                                 return domain_lookup(c.domain);
                               }))
        << c.domain;
    // The variable works by being set, even to an empty value. It changes only the misses: they
    // become 1, and work holds the whole lower-cased name again instead of the last suffix tried.
    EXPECT_EQ(c.want_assume, in_child({{"QMAIL_ROOT", root.path()}, {"AXO_QMAIL_ASSUME_LOCAL", ""}},
                                      [&] {
                                        if (qmail_init() != 0 || qmail_domains_init() != 0)
                                          return std::string("init");
                                        return domain_lookup(c.domain);
                                      }))
        << c.domain << " assumed local";
  }
}

// All steps share one child on purpose, since what is tested is the state that the library keeps
// from one reload to the next; a child per step would read every file afresh.
TEST(QmailDomains, FilesChangeBetweenLookups) {
  QmailRoot root;
  const std::string got = in_child({{"QMAIL_ROOT", root.path()}}, [&] {
    std::string log;
    // Reloads before it looks up, as a long-running caller would, and adds one answer with a
    // semicolon to the log that is compared at the end.
    auto step = [&](const char* domain) {
      log += qmail_domains_reinit() == 0 ? domain_lookup(domain) : "reinit failed";
      log += ";";
    };
    if (qmail_init() != 0 || qmail_domains_init() != 0) return std::string("init");
    step("a.test");  // neither file yet
    root.control("locals", "a.test\n");
    root.control("virtualdomains", "b.test:pb\n");
    step("a.test");
    step("b.test");
    // Rewritten with another size, then replaced by rename (a new inode, the same size).
    root.control("virtualdomains", "b.test:longer\n");
    step("b.test");
    // The lines with longer and other1 are both 14 bytes, so the size cannot tell this change, and
    // the time stamps may be too close to. The rename brings in a different inode, as both files
    // exist side by side until then.
    write_file(root / "control/vd.new", "b.test:other1\n");
    rename((root / "control/vd.new").c_str(), (root / "control/virtualdomains").c_str());
    step("b.test");
    // A file that goes away must take its domains with it: a.test drops to 0 here and returns to 1
    // when locals is written again.
    unlink((root / "control/locals").c_str());
    step("a.test");
    root.control("locals", "a.test\n");
    step("a.test");
    // A malformed file fails every reload until it changes: the lines before the bad one are no
    // answer.
    root.control("virtualdomains", "b.test:pb\nbroken line\n");
    // Asked twice, because a failed reload must not mark the file as already read: the second call
    // would then return 0 with the change lost. The mended file afterwards shows that the same
    // process recovers.
    log += std::to_string(qmail_domains_reinit()) + ";";
    log += std::to_string(qmail_domains_reinit()) + ";";
    root.control("virtualdomains", "b.test:mended\n");
    step("b.test");
    return log;
  });
  EXPECT_EQ(
      "0  .test;1  a.test;1 pb b.test;1 longer b.test;1 other1 b.test;0  .test;1  a.test;-1;-1;"
      "1 mended b.test;",
      got);
}

// Without a match for the whole lower-cased name, a key that ends at a dash can match. "joe" has
// its own record and gives vjoe, while "joe-list" matches "!joe-" and gives wjoe with the
// extension list. "a-b-c" is split after a, leaving b-c. The key "!" catches the rest: nobody then
// has an empty local part and is all extension. Local and extension keep the case of the request,
// and the record's own ext, such as "pre-", is reported apart from them.
TEST_F(Qmail, UsersLookupSplit) {
  const std::string bad_uid = user_record("u", "1x", "1", "/h");
  // A key for a whole name ends in a NUL, hence the explicit lengths (5 for "!joe" and its NUL); a
  // prefix key ends in the dash instead. The bad records have a uid that is empty, signed or has a
  // letter, a dash of two characters, or a NUL inside ext. The 9 bytes of bad3 are four fields
  // with their NULs, the last one being the literal's own, and no dash field. One NUL at the very
  // end, as in term, is accepted and dropped.
  root_.users(
      {{std::string("!joe\0", 5), user_record("vjoe", "501", "502", "/home/vjoe")},
       {"!joe-", user_record("wjoe", "503", "503", "/home/wjoe", "-", "")},
       {"!a-", user_record("ua", "10", "10", "/home/a", "-", "pre-")},
       {"!list-", user_record("ul", "11", "11", "/home/l", "-", "list-")},
       {"!", user_record("catch", "12", "12", "/home/c", "-", "")},
       {std::string("!bad\0", 5), bad_uid},
       {std::string("!bad2\0", 6), user_record("u", "1", "1", "/h", "--")},
       {std::string("!bad3\0", 6), std::string("u\0"
                                               "1\0"
                                               "1\0"
                                               "/h",
                                               9)},
       {std::string("!bad4\0", 6), user_record("u", "", "1", "/h")},
       {std::string("!bad5\0", 6), user_record("u", "-1", "1", "/h")},
       {std::string("!bad6\0", 6), user_record("u", "1", "1", "/h", "", std::string("x\0y", 3))},
       {std::string("!term\0", 6), user_record("t", "1", "1", "/h", "-", std::string("e\0", 2))}});
  const struct {
    const char* name;
    const char* want;  // result, local, ext, entry
  } cases[] = {
      {"JOE", "1 JOE| vjoe 501:502 /home/vjoe dash=NUL ext="},
      {"joe-list", "1 joe|list wjoe 503:503 /home/wjoe dash=- ext="},
      {"a-b-c", "1 a|b-c ua 10:10 /home/a dash=- ext=pre-"},
      {"list-x", "1 list|x ul 11:11 /home/l dash=- ext=list-"},
      {"nobody", "1 |nobody catch 12:12 /home/c dash=- ext="},
      {"-x", "1 |x catch 12:12 /home/c dash=- ext="},
      {"term", "1 term| t 1:1 /h dash=- ext=e"},
      {"bad", "-1 EDOM"},
      {"bad2", "-1 EDOM"},
      {"bad3", "-1 EDOM"},
      {"bad4", "-1 EDOM"},
      {"bad5", "-1 EDOM"},
      {"bad6", "-1 EDOM"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, in_child(env(),
                               [&] {
                                 qmail_user_entry e = {};
                                 str local = {}, ext = {};
                                 if (qmail_init() != 0 || qmail_users_init() != 0)
                                   return std::string("init");
                                 const int r = qmail_users_lookup_split(&e, c.name, &local, &ext);
                                 // A malformed record has to be an error, not a miss: the "!"
                                 // record is there and would otherwise answer for the bad names
                                 // with another user's entry.
                                 if (r < 0)
                                   return std::string("-1 ") +
                                          (errno == EDOM ? "EDOM" : strerror(errno));
                                 return std::to_string(r) + " " + text(local) + "|" + text(ext) +
                                        (r == 1 ? " " + describe(e) : "");
                               }))
        << c.name;
  }
}

// An account found by its whole name has dash NUL; one found by the part before a dash has dash
// "-" and the rest as extension. If no part matches, the alias account takes the whole name as
// extension, so nobody-x gives an empty local part. Without that account the same name gives 0.
TEST_F(Qmail, UsersFromSystemAccounts) {
  // No database: the name is lower-cased for the system's accounts; with one that lacks the key,
  // it is handed over as given.
  const struct {
    const char* name;
    bool database;
    bool alias;
    const char* want;
  } cases[] = {
      {"JOE", false, false, "1 JOE| joe 1001:1001 /home/joe dash=NUL ext="},
      {"joe-list", false, false, "1 joe|list joe 1001:1001 /home/joe dash=- ext="},
      {"JOE", true, false, "0 JOE|"},
      {"joe", true, false, "1 joe| joe 1001:1001 /home/joe dash=NUL ext="},
      {"nobody-x", false, false, "0 nobody|x"},
      {"nobody-x", false, true, "1 |nobody-x alias 1003:1003 /var/qmail/alias dash=- ext="},
  };
  for (const auto& c : cases) {
    // The database holds only a record that no case asks for, so any match must come from the
    // accounts. Removing it in the other branch matters because the cases share one tree.
    if (c.database)
      root_.users({{std::string("!other\0", 7), user_record("o", "1", "1", "/o")}});
    else
      unlink((root_ / "users/cdb").c_str());
    EXPECT_EQ(c.want, in_child(env(c.alias),
                               [&] {
                                 qmail_user_entry e = {};
                                 str local = {}, ext = {};
                                 if (qmail_init() != 0 || qmail_users_init() != 0)
                                   return std::string("init");
                                 const int r = qmail_users_lookup_split(&e, c.name, &local, &ext);
                                 return std::to_string(r) + " " + text(local) + "|" + text(ext) +
                                        (r == 1 ? " " + describe(e) : "");
                               }))
        << c.name << (c.database ? " with a database" : "") << (c.alias ? " with alias" : "");
  }
}

TEST_F(Qmail, DamagedOrUnreachableDatabaseFailsRatherThanFallingBack) {
  // joe is a system account: a lookup that fell back on it would answer wrongly.
  write_file(root_ / "users/cdb", "not a cdb file");
  // Three answers are possible: 1 would be the fallback on the account, 0 an unknown user, and -1
  // the failure expected from each kind of broken database below.
  auto lookup_joe = [] {
    qmail_user_entry e = {};
    if (qmail_init() != 0 || qmail_users_init() != 0) return std::string("init");
    const int r = qmail_users_lookup(&e, "joe", 0);
    return std::to_string(r);
  };
  EXPECT_EQ("-1", in_child(env(), lookup_joe));
  unlink((root_ / "users/cdb").c_str());
  // A directory stands in for the database, so it is found but has no records to read; that must
  // not count as a missing database.
  std::filesystem::create_directories(root_ / "users/cdb");
  EXPECT_EQ("-1", in_child(env(), lookup_joe));
  // A FIFO that nobody writes: a failure at once, not a wait in open.
  std::filesystem::remove(root_ / "users/cdb");
  ASSERT_EQ(0, mkfifo((root_ / "users/cdb").c_str(), 0644));
  EXPECT_EQ("-1", in_child(env(), lookup_joe));
  // A database the process may not read (as nobody, since the superuser reads anything).
  std::filesystem::remove(root_ / "users/cdb");
  root_.users({{std::string("!other\0", 7), user_record("o", "1", "1", "/o")}});
  chmod((root_ / "users/cdb").c_str(), 0);
  const Env accounts = env();
  EXPECT_EQ("-1 EACCES", in_child(accounts, [&] {
              // The change of identity comes before any library call and lasts only as long as the
              // child. Should it fail, the returned word makes the comparison fail instead of
              // testing as root.
              if (geteuid() == 0 && seteuid(65534) != 0) return std::string("seteuid");
              const std::string r = lookup_joe();
              return r + (errno == EACCES ? " EACCES" : " other");
            }));
}

// The name is .qmail, the dash, the entry's ext and the extension, the last lower-cased in ASCII
// and with dots turned to colons. Foo.Bar-x is tried as .qmail-foo:bar-x, then
// .qmail-foo:bar-default, then .qmail-default: each step cuts back to an earlier dash and adds
// default. An ext of "list-" is part of the walk, so x under it tries list-x, list-default and
// default. The path keeps the last name tried, also on a miss.
TEST(QmailDotfile, Walk) {
  TempDir dir;
  const std::string home = dir / "v";
  std::filesystem::create_directories(home);
  const struct {
    const char* name;
    char dash;
    const char* ext;
    const char* extension;
    std::vector<std::string> files;
    const char* want;  // result and the path tried last, after the home directory
  } cases[] = {
      {"bare address, no file", '-', "", "", {}, "0 /.qmail-default"},
      {"bare address", '-', "", "", {"-"}, "1 /.qmail-"},
      {"exact file, case and dots", '-', "", "Foo.Bar-x", {"-foo:bar-x"}, "1 /.qmail-foo:bar-x"},
      {"longest default first",
       '-',
       "",
       "Foo.Bar-x",
       {"-foo:bar-default", "-default"},
       "1 /.qmail-foo:bar-default"},
      {"shortest default", '-', "", "Foo.Bar-x", {"-default"}, "1 /.qmail-default"},
      {"nothing", '-', "", "Foo.Bar-x", {}, "0 /.qmail-default"},
      {"database ext first", '-', "list-", "x", {"-list-default"}, "1 /.qmail-list-default"},
      {"database ext, top default", '-', "list-", "x", {"-default"}, "1 /.qmail-default"},
      {"high bytes copied",
       '-',
       "",
       "\xc3\x89t\xc3\xa9",
       {"-\xc3\x89t\xc3\xa9"},
       "1 /.qmail-\xc3\x89t\xc3\xa9"},
      // A '/' in the extension past a file name is no such file either, never a failure.
      {"slash after a file", '-', "", "list/x", {"-list"}, "0 /.qmail-default"},
      {"slash after a file, then default", '-', "", "a-list/x-y", {"-a-list", "-a-default"},
       "1 /.qmail-a-default"},
  };
  for (const auto& c : cases) {
    // Empty files are enough, since only their existence counts.
    for (const auto& f : c.files) write_file(home + "/.qmail" + f, "");
    qmail_user_entry e = {};
    ASSERT_TRUE(str_copys(&e.homedir, home.c_str()));
    ASSERT_TRUE(str_copys(&e.ext, c.ext));
    e.dash = c.dash;
    str path = {};
    const int r = qmail_dotfile_exists(&e, c.extension, &path);
    EXPECT_EQ(c.want, std::to_string(r) + " " + text(path).substr(home.size())) << c.name;
    // The cases share one home, and a default file left behind would answer for every later case
    // that expects none.
    for (const auto& f : c.files) unlink((home + "/.qmail" + f).c_str());
  }
}

// The walk back over dashes has to stop where the home directory ends. Going on to the dash in
// my-home would cut the path to "my-" and find the my-default file planted beside the home.
TEST(QmailDotfile, DashInHomeNeverCountsAndNulDashTouchesNothing) {
  TempDir dir;
  const std::string home = dir / "my-home";
  std::filesystem::create_directories(home);
  write_file(dir / "my-default", "");  // what a walk into the home's own dash would find
  qmail_user_entry e = {};
  ASSERT_TRUE(str_copys(&e.homedir, home.c_str()));
  e.dash = '-';
  str path = {};
  EXPECT_EQ(0, qmail_dotfile_exists(&e, "x", &path));
  EXPECT_EQ(home + "/.qmail-default", text(path));

  // With dash 0 the address has no extension part: a null or empty extension exists without any
  // file being looked for, and any other does not. The path is left as it was in both cases.
  e.dash = 0;
  ASSERT_TRUE(str_copys(&path, "untouched"));
  EXPECT_EQ(1, qmail_dotfile_exists(&e, nullptr, &path));
  EXPECT_EQ(1, qmail_dotfile_exists(&e, "", &path));
  EXPECT_EQ(0, qmail_dotfile_exists(&e, "x", &path));
  EXPECT_EQ("untouched", text(path));
}

TEST(QmailDotfile, UnsearchableHomeIsAnError) {
  TempDir dir;
  const std::string home = dir / "closed";
  std::filesystem::create_directories(home);
  chmod(home.c_str(), 0);
  // The superuser searches any directory: the check then runs as nobody.
  EXPECT_EQ("-1 EACCES", in_child({}, [&] {
              if (geteuid() == 0 && seteuid(65534) != 0) return std::string("seteuid");
              qmail_user_entry e = {};
              str path = {};
              if (!str_copys(&e.homedir, home.c_str())) return std::string("nomem");
              e.dash = '-';
              // Cleared first, so that EACCES can only come from the lookup. Taking it for a
              // missing file would answer 0 and turn an access problem into an unknown address.
              errno = 0;
              const int r = qmail_dotfile_exists(&e, "x", &path);
              return std::to_string(r) + (errno == EACCES ? " EACCES" : " other");
            }));
  // A mode of 0 would keep an owner other than root from listing the directory when the tree is
  // removed.
  chmod(home.c_str(), 0755);
}

// Run it in a child after qmail_lookup_init. Unlike the lookups above, 0 is success here; the
// cases show 1 for a domain that is not handled and 2 for an unknown user. Entry, domain and split
// name are printed only on success.
std::string lookup(const char* account, const char* domain) {
  qmail_user_entry e = {};
  str d = {}, local = {}, ext = {};
  if (!str_copys(&axo_module_credentials[CRED_ACCOUNT], account) ||
      !str_copys(&axo_module_credentials[CRED_DOMAIN], domain))
    return "nomem";
  const int r = qmail_lookup_axo(&e, &d, &local, &ext);
  // Read after the call, because the lookup may change the slot: an empty domain comes back as
  // mx.example, the content of the me file.
  std::string out = std::to_string(r) + " cred=" + text(axo_module_credentials[CRED_DOMAIN]);
  if (r == 0) out += " domain=" + text(d) + " " + text(local) + "|" + text(ext) + " " + describe(e);
  return out;
}

// The domain is resolved first, and its prefix leads to the user. Bob at v.example gets the prefix
// vp, matches the key "!vp-" and leaves Bob as extension. An empty prefix, as for .wild.example,
// leaves joe an ordinary local name, and the domain returned is the matched key.
// AXO_QMAIL_MISSINGDOMAIN replaces a domain that is not handled: empty, it leads to alias at
// localhost; catch.example, together with AXO_QMAIL_MISSINGUSER joe, sends whoever to joe. The
// credential slot keeps the domain that was asked for.
TEST_F(Qmail, AddressLookup) {
  root_.control("me", "mx.example\n");
  root_.control("locals", "mx.example\nlocal.example\n");
  root_.control("virtualdomains", "v.example:vp\n.wild.example:\n");
  // joe is not in this database, so his entry comes from the accounts even though a users/cdb
  // exists.
  root_.users({{"!vp-", user_record("vp", "1002", "1002", "/home/vp", "-")}});
  const struct {
    const char* account;
    const char* domain;
    Env extra;
    bool alias;
    const char* want;
  } cases[] = {
      {"joe",
       "Local.Example",
       {},
       false,
       "0 cred=Local.Example domain=local.example joe| joe 1001:1001 /home/joe dash=NUL ext="},
      {"joe",
       "",
       {},
       false,
       "0 cred=mx.example domain=mx.example joe| joe 1001:1001 /home/joe dash=NUL ext="},
      {"Bob",
       "v.example",
       {},
       false,
       "0 cred=v.example domain=v.example vp|Bob vp 1002:1002 /home/vp dash=- ext="},
      {"joe",
       "a.wild.example",
       {},
       false,
       "0 cred=a.wild.example domain=.wild.example joe| joe 1001:1001 /home/joe dash=NUL ext="},
      {"joe", "elsewhere.example", {}, false, "1 cred=elsewhere.example"},
      {"nobody", "local.example", {}, false, "2 cred=local.example"},
      {"joe",
       "elsewhere.example",
       {{"AXO_QMAIL_MISSINGDOMAIN", ""}},
       true,
       "0 cred=elsewhere.example domain=localhost alias| alias 1003:1003 /var/qmail/alias "
       "dash=NUL ext="},
      {"whoever",
       "elsewhere.example",
       {{"AXO_QMAIL_MISSINGDOMAIN", "catch.example"}, {"AXO_QMAIL_MISSINGUSER", "joe"}},
       false,
       "0 cred=elsewhere.example domain=catch.example joe| joe 1001:1001 /home/joe dash=NUL ext="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, in_child(env(c.alias, c.extra),
                               [&] {
                                 if (qmail_lookup_init() != 0) return std::string("init");
                                 return lookup(c.account, c.domain);
                               }))
        << c.account << "@" << c.domain;
  }
}

}  // namespace

// The cases' system accounts come from nss_wrapper, which must be loaded from the start, with
// its files in a directory of this run's own.
int main(int argc, char** argv) {
  // The dynamic loader reads LD_PRELOAD only at program start, so the first run prepares the
  // environment and starts the program again. The second run finds the library named here and goes
  // on to the tests, which also keeps it from restarting without end.
  const char* preload = getenv("LD_PRELOAD");
  if (preload == nullptr || strstr(preload, "libnss_wrapper.so") == nullptr) {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char dir[] = "/tmp/axo-qmail-nss-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 2;
    for (const auto& [name, value] : preload_env("libnss_wrapper.so"))
      setenv(name.c_str(), value.c_str(), 1);
    setenv("NSS_WRAPPER_PASSWD", (std::string(dir) + "/passwd").c_str(), 1);
    setenv("NSS_WRAPPER_GROUP", (std::string(dir) + "/group").c_str(), 1);
    // Carries the directory over to the second run, which has no other record of it and has to
    // remove it.
    setenv("AXO_QMAIL_TEST_NSS_DIR", dir, 1);
    write_file(std::string(dir) + "/passwd", "");
    write_file(std::string(dir) + "/group", "");
    // Keeps the environment and the arguments, so test filters reach the second run. It returns
    // only on failure.
    execv("/proc/self/exe", argv);
    perror("qmail_test: cannot run itself again");
    return 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  // The status is taken before the cleaning up. The variable is unset when the wrapper was
  // preloaded from outside, and that caller's files are then left alone. Children of in_child
  // leave by _exit and never get here, so none removes the files early.
  if (const char* dir = getenv("AXO_QMAIL_TEST_NSS_DIR"); dir != nullptr)
    std::filesystem::remove_all(dir);
  return status;
}
