// axo-unix end to end in command mode: fixture accounts and groups through nss_wrapper, and, as
// root, a real account with a shadow hash made by the system's own tools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "axo/protocol.h"
#include "tests/support/testkit.h"
#include "tests/support/wire.h"

namespace {

using axo::test::bin;
using axo::test::Items;
using axo::test::nss_env;
using axo::test::parse1;
using axo::test::parse2;
using axo::test::request1;
using axo::test::request2;
using axo::test::run;
using axo::test::TempDir;
using axo::test::write_file;

// A hash made by an independent tool, never by the code under test.
std::string mkpasswd(const std::string& method, const std::string& password) {
  auto outcome = run({{"mkpasswd", "-m", method, "--stdin"}, password});
  EXPECT_EQ(0, outcome.status) << outcome.err;
  while (!outcome.out.empty() && outcome.out.back() == '\n') outcome.out.pop_back();
  return outcome.out;
}

class UnixModule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    write_file(*dir_ / "passwd", "alice:" + mkpasswd("sha-512", "secret") +
                                     ":1001:1001:Alice Liddell,Room 1,555:/home/alice:/bin/bash\n"
                                     "bob:x:1002:1002::/home/bob:\n"
                                     "carol:*:1003:1003:Carol:/home/carol:/bin/sh\n"
                                     "dave:" +
                                     mkpasswd("md5crypt", "pw") +
                                     ":1004:1004:Dave:/home/dave:/bin/sh\n"
                                     "eve:x:1005:1005:Eve:/home/eve:/bin/sh\n");
    write_file(*dir_ / "group",
               "alice:x:1001:\n"
               "staff:x:50:bob,alice\n"
               "twice:x:60:alice,alice\n"
               "bobs:x:1002:\n"
               "dave:x:1004:dave\n"
               "wheel:x:10:Alice,dave\n"
               "davealias:x:1004:\n");
    write_file(*dir_ / "shadow",
               "bob:" + mkpasswd("yescrypt", "hunter2") + ":19000:0:99999:7:::\n");
  }
  static void TearDownTestSuite() { delete dir_; }

  static axo::test::Outcome ask(const std::string& request,
                                std::map<std::string, std::string> extra = {}) {
    auto env = nss_env(*dir_ / "passwd", *dir_ / "group", *dir_ / "shadow");
    env.merge(extra);
    return run({{bin("axo-unix")}, request, env, {"AXO_LOOKUP_SECRET"}});
  }

  static TempDir* dir_;
};

TempDir* UnixModule::dir_;

TEST_F(UnixModule, Requests) {
  const struct {
    const char* name;
    Items items;
    int status;
    Items facts;
  } cases[] = {
      {"right password, name in capitals",
       {{1, "ALICE"}, {3, "secret"}},
       0,
       {{8, "1001"},
        {8, "50"},
        {8, "60"},
        {1, "alice"},
        {2, "1001"},
        {3, "1001"},
        {4, "Alice Liddell"},
        {5, "/home/alice"},
        {6, "/bin/bash"},
        {7, "alice"}}},
      {"shadow hash, empty real name and shell",
       {{1, "bob"}, {3, "hunter2"}},
       0,
       {{8, "1002"},
        {8, "50"},
        {1, "bob"},
        {2, "1002"},
        {3, "1002"},
        {4, ""},
        {5, "/home/bob"},
        {6, ""},
        {7, "bobs"}}},
      {"member of its own group counted once; last group with the id names it",
       {{1, "dave"}, {3, "pw"}},
       0,
       {{8, "1004"},
        {8, "10"},
        {1, "dave"},
        {2, "1004"},
        {3, "1004"},
        {4, "Dave"},
        {5, "/home/dave"},
        {6, "/bin/sh"},
        {7, "davealias"}}},
      {"wrong password", {{1, "alice"}, {3, "Secret"}}, ERR_PERMANENT, {}},
      {"wrong shadow password", {{1, "bob"}, {3, "hunter3"}}, ERR_PERMANENT, {}},
      {"no password", {{1, "alice"}}, ERR_NO_CREDENTIAL, {}},
      {"no account", {{3, "secret"}}, ERR_NO_CREDENTIAL, {}},
      {"unknown account", {{1, "mallory"}, {3, "x"}}, ERR_PERMANENT, {}},
      {"unusable stored value", {{1, "carol"}, {3, "*"}}, ERR_PERMANENT, {}},
      {"name ends at its first NUL", {{1, std::string("alice\0x", 7)}, {3, "secret"}}, 0, {}},
  };
  for (const auto& c : cases) {
    const auto outcome = ask(request2(c.items, "12345678"));
    EXPECT_EQ(c.status, outcome.status) << c.name << outcome.err;
    const auto r = parse2(outcome.out);
    ASSERT_TRUE(r.ok) << c.name;
    EXPECT_EQ(c.status, r.status) << c.name;
    EXPECT_EQ("12345678", r.random) << c.name;
    if (!c.facts.empty() || c.status != 0) {
      EXPECT_EQ(c.facts, r.facts) << c.name;
    }
  }
}

TEST_F(UnixModule, LookupModeNeedsNoPassword) {
  auto outcome = ask(request2({{1, "bob"}}), {{"AXO_LOOKUP_SECRET", ""}});
  EXPECT_EQ(0, outcome.status);
  EXPECT_EQ("bob", parse2(outcome.out).facts.at(2).second);
  // A shadow entry is not needed to look an account up.
  outcome = ask(request2({{1, "eve"}}), {{"AXO_LOOKUP_SECRET", ""}});
  EXPECT_EQ(0, outcome.status);
}

TEST_F(UnixModule, ProtocolOne) {
  const auto outcome = ask(request1({"alice", "example.org", "secret"}));
  EXPECT_EQ(0, outcome.status);
  const auto r = parse1(outcome.out);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ((std::pair<int, std::string>{1, "alice"}), r.facts.at(3));
}

TEST_F(UnixModule, UnreadablePasswordDatabaseIsAnIoErrorNotARefusal) {
  TempDir dir;
  write_file(dir / "passwd", "alice:x:1001:1001::/home/alice:/bin/sh\n", 0);
  auto env = nss_env(dir / "passwd", *dir_ / "group");
  env["AXO_LOOKUP_SECRET"] = "";
  std::vector<std::string> argv = {bin("axo-unix")};
  // Root reads any file: ask as an unprivileged identity.
  if (geteuid() == 0)
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  const auto outcome = run({argv, request2({{1, "alice"}}), env});
  EXPECT_EQ(ERR_IO, outcome.status);
}

// Without access to the shadow file the module cannot check a password: neither an ordinary
// account's nor root's, for which a name-service source may supply a locked stand-in entry (as
// the systemd source does when the file is out of reach).
TEST_F(UnixModule, ShadowOutOfReachIsNotARefusal) {
  std::vector<std::string> argv = {bin("axo-unix")};
  if (geteuid() == 0)
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  else if (access("/etc/shadow", R_OK) == 0)
    GTEST_SKIP() << "this account may read the shadow file";
  TempDir dir;
  write_file(dir / "passwd",
             "root:x:0:0:root:/root:/bin/sh\nalice:x:1001:1001::/home/alice:/bin/sh\n");
  write_file(dir / "shadow", "root:!*:::::::\n");
  const auto env = nss_env(dir / "passwd", *dir_ / "group", dir / "shadow");
  for (const char* account : {"root", "alice"}) {
    const auto outcome = run({argv, request2({{1, account}, {3, "pw"}}), env});
    EXPECT_EQ(ERR_IO, outcome.status) << account << outcome.err;
  }
}

TEST_F(UnixModule, NoShadowEntryIsUnknownToRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the shadow file is unreadable otherwise";
  const auto outcome = ask(request2({{1, "eve"}, {3, "x"}}));
  EXPECT_EQ(ERR_PERMANENT, outcome.status);
}

// A real account on this machine, with the hash that the system's own chpasswd writes to the
// shadow file.
class RealAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create an account";
    name_ = "axot" + std::to_string(getpid());
    ASSERT_EQ(0,
              run({{"useradd", "-M", "-d", "/nonexistent", "-c", "Test User,Lab", name_}}).status);
    created_ = true;
    ASSERT_EQ(0, run({{"chpasswd"}, name_ + ":Tr0ub4dor&3\n"}).status);
  }
  void TearDown() override {
    if (created_) run({{"userdel", name_}});
  }
  std::string name_;
  bool created_ = false;
};

TEST_F(RealAccount, ShadowPasswordChecked) {
  auto outcome = run(
      {{bin("axo-unix")}, request2({{1, name_}, {3, "Tr0ub4dor&3"}}), {}, {"AXO_LOOKUP_SECRET"}});
  EXPECT_EQ(0, outcome.status) << outcome.err;
  const auto r = parse2(outcome.out);
  ASSERT_TRUE(r.ok);
  bool realname = false;
  for (const auto& [number, value] : r.facts)
    if (number == FACT_REALNAME) realname = value == "Test User";
  EXPECT_TRUE(realname);

  outcome = run(
      {{bin("axo-unix")}, request2({{1, name_}, {3, "tr0ub4dor&3"}}), {}, {"AXO_LOOKUP_SECRET"}});
  EXPECT_EQ(ERR_PERMANENT, outcome.status);

  // The right password from an unprivileged identity, which may not read the shadow file: the
  // module could not check, which is not a refusal. (One test, so that no two tests edit the
  // account files at once.)
  outcome = run({{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", bin("axo-unix")},
                 request2({{1, name_}, {3, "Tr0ub4dor&3"}}),
                 {},
                 {"AXO_LOOKUP_SECRET"}});
  EXPECT_EQ(ERR_IO, outcome.status) << outcome.err;
}

}  // namespace
