// The checkpassword adapters end to end: the record on descriptor 3, the request each sends, the
// switch to the account and the program run for it, and every exit status of the interface.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "axo/protocol.h"
#include "tests/client/client_fixture.h"

namespace {

using namespace axo::test;

const char* const kAdapters[] = {"axo-checkpassword", "axo-v1checkpassword"};

// What the program run for the account reports: its ids, groups and directory, the variables the
// adapter exports (and one it inherits), and its arguments.
const char kProgram[] =
    "#!/bin/sh\n"
    "id -u; id -g; id -G; pwd\n"
    "for v in USER UID GID NAME HOME SHELL GROUP DOMAIN MAIL MAILBOX MAILDIR GIDS KEEP; do\n"
    "  eval \"echo $v=\\${$v-unset}\"\n"
    "done\n"
    "printf '<%s>\\n' \"$@\"\n";

class Checkpassword : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "prog", kProgram, 0755);
    mkdir((dir_ / "home").c_str(), 0755);
  }

  // The fake module answers in the adapter's protocol.
  void answer(const std::string& adapter, int status, const Facts& facts) const {
    module_.respond(adapter == "axo-checkpassword" ? response2(status, facts)
                                                   : response1(status, facts));
  }
  // An account with our own ids, so that the switch works also when the tests do not run as root.
  Facts self(const std::string& home) const {
    return {{1, "alice"},
            {2, std::to_string(getuid())},
            {3, std::to_string(getgid())},
            {5, dir_ / home}};
  }

  Outcome adapter(const std::string& name, const std::string& record,
                  std::vector<std::string> args = {}, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), {bin(name), module_.path()});
    if (args.size() == 2) args.push_back(dir_ / "prog");
    return run({args,
                "",
                env,
                {"AXO_LOOKUP_SECRET", "AXO_CHECKPASSWORD_EXIT", "PROTO", "TCPLOCALHOST"},
                {{3, record}}});
  }

  TempDir dir_;
  FakeModule module_{dir_, "module"};
};

// v2 request bytes without random bytes: account, then optional domain and password.
std::string v2_request(const std::string& user, const std::string& domain,
                       const std::string& password) {
  std::string r = bytes({2, 0, 1, static_cast<int>(user.size())}) + user;
  if (!domain.empty()) r += bytes({2, static_cast<int>(domain.size())}) + domain;
  if (!password.empty()) r += bytes({3, static_cast<int>(password.size())}) + password;
  return r + bytes({0});
}

TEST_F(Checkpassword, RunsTheProgramAsTheAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another account needs root";
  const Facts facts = {
      {1, "alice"},           {2, "1001"},  {3, "1002"}, {4, "Alice"}, {5, dir_ / "home"},
      {6, "/bin/sh"},         {7, "staff"}, {8, "1002"}, {8, "50"},    {14, "example.org"},
      {15, "/var/mail/alice"}};
  const std::string expected =
      "1001\n1002\n1002 50\n" + (dir_ / "home") +
      "\nUSER=alice\nUID=1001\nGID=1002\nNAME=Alice\nHOME=" + (dir_ / "home") +
      "\nSHELL=/bin/sh\nGROUP=staff\nDOMAIN=example.org\nMAIL=/var/mail/alice\n"
      "MAILBOX=/var/mail/alice\nMAILDIR=/var/mail/alice\nGIDS=1002,50\nKEEP=kept\n"
      "<one>\n<two words>\n";
  for (const char* name : kAdapters) {
    answer(name, 0, facts);
    // The program is found along PATH.
    const Outcome o = adapter(name, std::string("alice\0pw\0", 9), {"prog", "one", "two words"},
                              {{"KEEP", "kept"}, {"PATH", dir_.path() + ":/usr/bin:/bin"}});
    EXPECT_EQ(0, o.status) << name << o.err;
    EXPECT_EQ(expected, o.out) << name;
    EXPECT_EQ("", o.err) << name;
  }
}

// A program that only root may run fails once the account's ids are taken on: the switch comes
// before the program, and a program that cannot be run gives 111.
TEST_F(Checkpassword, ProgramThatCannotRunAfterTheSwitch) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another account needs root";
  write_file(dir_ / "rootonly", kProgram, 0700);
  for (const char* name : kAdapters) {
    answer(name, 0, {{1, "alice"}, {2, "1001"}, {3, "1002"}, {5, dir_ / "home"}});
    Outcome o = adapter(name, std::string("alice\0pw\0", 9), {dir_ / "rootonly"});
    EXPECT_EQ(111, o.status) << name;
    EXPECT_EQ("", o.out + o.err) << name;
    o = adapter(name, std::string("alice\0pw\0", 9), {dir_ / "missing"});
    EXPECT_EQ(111, o.status) << name;
  }
}

TEST_F(Checkpassword, Record) {
  const std::string filler(503, 'x');
  const struct {
    const char* name;
    std::string record;
    int status;  // 0: accepted and sent as alice/pw
  } cases[] = {
      {"time stamp ignored", std::string("alice\0pw\0", 9) + "1700000000" + bytes({0}), 0},
      {"no time stamp", std::string("alice\0pw\0", 9), 0},
      {"exactly 512 bytes", std::string("alice\0pw\0", 9) + filler, 0},
      {"513 bytes", std::string("alice\0pw\0", 9) + filler + "x", 2},
      {"far too long", std::string("alice\0pw\0", 9) + std::string(100000, 'x'), 2},
      {"no NUL at all", "alice", 2},
      {"password without its NUL", std::string("alice\0pw", 8), 2},
      {"empty", "", 2},
  };
  for (const char* name : kAdapters) {
    answer(name, 0, self("home"));
    for (const auto& c : cases) {
      std::remove((module_.path() + ".request").c_str());
      const Outcome o = adapter(name, c.record);
      EXPECT_EQ(c.status, o.status) << name << ": " << c.name;
      EXPECT_EQ(c.status == 0, module_.called()) << name << ": " << c.name;
      if (c.status == 0) {
        EXPECT_EQ(name == std::string("axo-checkpassword") ? v2_request("alice", "", "pw")
                                                           : std::string("\1alice\0\0pw\0\0", 12),
                  module_.request())
            << name << ": " << c.name;
        EXPECT_NE("", o.out) << name << ": " << c.name;
      } else {
        EXPECT_EQ("", o.out + o.err) << name << ": " << c.name;
      }
    }
  }
}

// The server's host name is the domain, unless the user name carries its own; the v2 adapter
// sends no password credential for an empty password, the v1 adapter an empty string.
TEST_F(Checkpassword, Request) {
  const struct {
    const char* adapter;
    std::string record;
    std::map<std::string, std::string> env;
    std::string request;
  } cases[] = {
      {"axo-checkpassword", std::string("alice\0\0", 7), {}, v2_request("alice", "", "")},
      {"axo-v1checkpassword", std::string("alice\0\0", 7), {}, std::string("\1alice\0\0\0\0", 10)},
      {"axo-checkpassword",
       std::string("alice\0pw\0", 9),
       {{"TCPLOCALHOST", "mail.example"}},
       v2_request("alice", "mail.example", "pw")},
      {"axo-checkpassword",
       std::string("alice\0pw\0", 9),
       {{"PROTO", "SSL"}, {"SSLLOCALHOST", "ssl.example"}, {"TCPLOCALHOST", "tcp.example"}},
       v2_request("alice", "ssl.example", "pw")},
      {"axo-checkpassword",
       std::string("bob@own.example\0pw\0", 19),
       {{"TCPLOCALHOST", "mail.example"}},
       v2_request("bob", "own.example", "pw")},
      {"axo-v1checkpassword",
       std::string("bob@own.example\0pw\0", 19),
       {{"TCPLOCALHOST", "mail.example"}},
       std::string("\1bob\0own.example\0pw\0\0", 21)},
  };
  for (const auto& c : cases) {
    answer(c.adapter, 0, self("home"));
    const Outcome o = adapter(c.adapter, c.record, {}, c.env);
    EXPECT_EQ(0, o.status) << c.adapter << " " << hex(c.request);
    EXPECT_EQ(hex(c.request), hex(module_.request())) << c.adapter;
  }
}

TEST_F(Checkpassword, Failures) {
  const std::string record("alice\0pw\0", 9);
  for (const char* name : kAdapters) {
    // The module's status, and the program is not run.
    for (int status : {100, 7}) {
      answer(name, status, {});
      const Outcome o = adapter(name, record);
      EXPECT_EQ(status, o.status) << name;
      EXPECT_EQ("", o.out + o.err) << name;
    }
    // The account's directory does not exist: the switch fails.
    answer(name, 0, self("nowhere"));
    Outcome o = adapter(name, record);
    EXPECT_EQ(111, o.status) << name;
    EXPECT_EQ("", o.out + o.err) << name;

    // Descriptor 3 closed, or open on something that cannot be read.
    for (const char* redirect : {"3<&-", "3</"}) {
      o = run({{"sh", "-c", std::string("exec \"$0\" \"$@\" ") + redirect, bin(name),
                module_.path(), dir_ / "prog"}});
      EXPECT_EQ(111, o.status) << name << " " << redirect;
      EXPECT_EQ("", o.out + o.err) << name << " " << redirect;
    }
  }
}

// The adapter holds the password while it asks: it may not be dumped (no core file; no other
// process of its user may trace it or read its memory) and its core size limit is 0. The module
// reads that from outside; the /proc entries of a process that may not be dumped belong to root,
// so the adapter runs under an ordinary identity here.
TEST(CheckpasswordMemory, NotDumpableWhileItAsks) {
  std::vector<std::string> as_user;
  if (geteuid() == 0)
    as_user = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  TempDir dir;
  write_file(dir / "module",
             "#!/bin/sh\n"
             "stat -c 'owner %u' /proc/$PPID/status >&2\n"
             "grep 'Max core file size' /proc/$PPID/limits | tr -s ' ' >&2\n"
             "printf '\\144\\000\\000'\n"
             "exit 100\n",
             0755);
  for (const char* name : kAdapters) {
    std::vector<std::string> argv = as_user;
    argv.insert(argv.end(), {bin(name), dir / "module", "true"});
    const Outcome o =
        run({argv, "", {}, {"AXO_LOOKUP_SECRET"}, {{3, std::string("alice\0pw\0", 9)}}});
    EXPECT_EQ(ERR_PERMANENT, o.status) << name << o.err;
    EXPECT_EQ(0u, o.err.find("owner 0\nMax core file size 0 ")) << name << "\n" << o.err;
  }
}

// The program run for the account gets the core size limit that the adapter was given.
TEST_F(Checkpassword, ProgramGetsTheCallersCoreLimit) {
  struct rlimit limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_CORE, &limit));
  // Something other than 0, where the hard limit allows it, so that the test shows a change.
  limit.rlim_cur =
      limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= 512 * 1024 ? 512 * 1024 : limit.rlim_max;
  ASSERT_EQ(0, setrlimit(RLIMIT_CORE, &limit));
  const Outcome own = run({{"sh", "-c", "ulimit -S -c"}});
  // A sanitizer build would lower the limit itself at start unless told not to.
  const char* sanitizer = getenv("ASAN_OPTIONS");
  const std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"},
      {"ASAN_OPTIONS", std::string(sanitizer != nullptr ? sanitizer : "") + ":disable_coredump=0"}};
  for (const char* name : kAdapters) {
    answer(name, 0, self("home"));
    const Outcome o =
        adapter(name, std::string("alice\0pw\0", 9), {"sh", "-c", "ulimit -S -c"}, env);
    EXPECT_EQ(0, o.status) << name << o.err;
    EXPECT_EQ(own.out, o.out) << name;
  }
}

// AXO_CHECKPASSWORD_EXIT: unset, a failure exits with the module's status; "checkpassword", with
// the convention that callers of checkpassword programs read (1 refused, 2 bad input, 111
// temporary failure); any other value is a usage error. PROG never sees the variable.
TEST_F(Checkpassword, ExitStatusConvention) {
  const std::string record("alice\0pw\0", 9);
  const struct {
    const char* name;
    int module;  // the module's answer
    std::string record;
    int unset, checkpassword;  // the adapter's exit status
  } cases[] = {
      {"accepted", 0, record, 0, 0},
      {"refused", ERR_PERMANENT, record, 100, 1},
      {"input/output failure", ERR_IO, record, 4, 111},
      {"configuration", ERR_CONFIG, record, 6, 111},
      {"missing credential", ERR_NO_CREDENTIAL, record, 7, 111},
      {"record without its NULs", 0, "alice", 2, 2},
  };
  const std::string usage = " axomodule program [args ...]\n";
  for (const char* name : kAdapters) {
    for (const auto& c : cases) {
      answer(name, c.module, c.module == 0 ? self("home") : Facts{});
      const std::vector<std::string> prog = {"sh", "-c", "echo ${AXO_CHECKPASSWORD_EXIT-unset}"};
      const std::map<std::string, std::string> path = {{"PATH", "/usr/bin:/bin"}};
      Outcome o = adapter(name, c.record, prog, path);
      EXPECT_EQ(c.unset, o.status) << name << ": " << c.name;
      auto env = path;
      env["AXO_CHECKPASSWORD_EXIT"] = "checkpassword";
      o = adapter(name, c.record, prog, env);
      EXPECT_EQ(c.checkpassword, o.status) << name << ": " << c.name;
      EXPECT_EQ(c.module == 0 && c.unset == 0 ? "unset\n" : "", o.out) << name << ": " << c.name;
      EXPECT_EQ("", o.err) << name << ": " << c.name;
      for (const char* wrong : {"", "Checkpassword", "1", "status"}) {
        std::remove((module_.path() + ".request").c_str());
        o = adapter(name, c.record, prog, {{"AXO_CHECKPASSWORD_EXIT", wrong}});
        EXPECT_EQ(111, o.status) << name << ": " << c.name << " with \"" << wrong << "\"";
        EXPECT_EQ(std::string(name) + ": usage: " + name + usage, o.err) << name << " " << wrong;
        EXPECT_FALSE(module_.called()) << name << " " << wrong;
      }
    }
  }
}

// A lookup secret in the server's environment must not turn the password check into a lookup.
TEST(CheckpasswordLookupSecret, PasswordIsCheckedWhateverTheEnvironmentSays) {
  for (const char* name : kAdapters) {
    for (const char* secret : {"", "s3cret"}) {
      const Outcome o = run({{bin(name), test_bin("fake-module"), "true"},
                             "",
                             {{"AXO_LOOKUP_SECRET", secret}, {"FAKE_PASSWORD", "right"}},
                             {},
                             {{3, std::string("alice\0wrong\0", 12)}}});
      EXPECT_EQ(ERR_PERMANENT, o.status) << name << " with secret \"" << secret << "\"";
    }
  }
}

TEST(CheckpasswordUsage, TooFewArguments) {
  for (const char* name : kAdapters) {
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{bin(name)}, std::vector<std::string>{bin(name), "module"}}) {
      const Outcome o = run({argv, "", {}, {}, {{3, std::string("alice\0pw\0", 9)}}});
      EXPECT_EQ(111, o.status) << name << " " << argv.size();
      EXPECT_EQ(std::string(name) + ": usage: " + name + " axomodule program [args ...]\n", o.err);
      EXPECT_EQ("", o.out);
    }
  }
}

}  // namespace
