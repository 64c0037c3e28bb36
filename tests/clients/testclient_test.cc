// The test clients end to end: against the system-account module on fixture accounts (through
// nss_wrapper) and against fake modules, every output line, message and exit status.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/client/client_fixture.h"

namespace {

using namespace axo::test;

// Each test runs a client binary as a child process and compares its exit status and its output,
// or the bytes it sent, with exact expectations. The fixture writes a passwd and a group file and
// passes them to axo-unix through the environment; the facts above are what alice's entry there
// must yield. The tests without the fixture put a fake module in a temporary directory, give it a
// response, run a client against it and, where the request matters, read back what the module
// received. Results go to standard output and messages to standard error, so the two are checked
// apart.
const std::string kAlice =
    "user name:        alice\n"
    "user ID:          1001\n"
    "group ID:         1001\n"
    "real name:        Alice Liddell\n"
    "directory:        /home/alice\n"
    "shell:            /bin/sh\n"
    "group name:       alice\n"
    "system user name: (null)\n"
    "system directory: (null)\n"
    "domain:           (null)\n"
    "mailbox path:     (null)\n"
    "supp. group ID:   1001\n"
    "supp. group ID:   50\n"
    "supp. group ID:   8\n";

// Begins at the colon because the message opens with the name of the program that failed, which
// each test puts in front.
const std::string kFailed100 =
    ": Authentication failed, error #100 (Account unknown or credentials do not match)\n";

// Fixture accounts for axo-unix: alice's hash is made by mkpasswd in the test.
class TestClientUnix : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test goes on without a usable
  // hash.
  void SetUp() override {
    const Outcome hash = run({{"mkpasswd", "-m", "sha-512", "wonderland"}});
    ASSERT_EQ(0, hash.status) << hash.err;
    // The hash must stay on one line of the passwd file, so the output is cut at its first
    // newline.
    const std::string crypted = hash.out.substr(0, hash.out.find('\n'));
    // The real name field carries ",Room 1" on purpose: the expected output has only "Alice
    // Liddell", the part before the comma.
    write_file(dir_ / "passwd",
               "alice:" + crypted + ":1001:1001:Alice Liddell,Room 1:/home/alice:/bin/sh\n");
    // alice is listed as a member of 50 and 8 but not of her primary group 1001, and group 9 has
    // only bob. The expected list is 1001, 50, 8: the primary group is included and 9 must not
    // appear.
    write_file(dir_ / "group",
               "alice:x:1001:\nstaff:x:50:bob,alice\nmail:x:8:alice\nother:x:9:bob\n");
    env_ = nss_env(dir_ / "passwd", dir_ / "group");
  }
  // Takes the arguments by value because it puts the client and module paths in front: {"alice",
  // "", "wonderland"} becomes client, axo-unix, "alice", "", "wonderland".
  Outcome client(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), {bin(name), bin("axo-unix")});
    // The lookup secret is removed from the child's environment, so one set by whoever runs the
    // tests cannot change the result.
    return run({args, "", env_, {"AXO_LOOKUP_SECRET"}});
  }
  TempDir dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(TestClientUnix, PrintsEveryFact) {
  const struct {
    const char* program;
    std::vector<std::string> args;
  } cases[] = {{"axo-testclient", {"alice", "", "wonderland"}},
               {"axo-testclient", {"alice@example.org", "", "wonderland"}},
               {"axo-v1testclient", {"alice", "", "wonderland"}}};
  for (const auto& c : cases) {
    const Outcome o = client(c.program, c.args);
    EXPECT_EQ(0, o.status) << c.program << " " << c.args[0];
    EXPECT_EQ(kAlice, o.out) << c.program << " " << c.args[0];
    EXPECT_EQ("", o.err) << c.program << " " << c.args[0];
  }
}

TEST_F(TestClientUnix, WrongPassword) {
  for (const char* program : {"axo-testclient", "axo-v1testclient"}) {
    const Outcome o = client(program, {"alice", "", "rabbit"});
    EXPECT_EQ(100, o.status) << program;
    EXPECT_EQ("", o.out) << program;
    EXPECT_EQ(program + kFailed100, o.err);
  }
  // Without a password the module has nothing to check.
  const Outcome o = client("axo-testclient", {"alice", ""});
  // Leaving the password out gives 7, not the 100 of a wrong password, so a caller can tell the
  // two apart.
  EXPECT_EQ(7, o.status);
  EXPECT_EQ("axo-testclient: Authentication failed, error #7 (" +
                std::string("Credential missing, or lookup secret missing or wrong") + ")\n",
            o.err);
}

TEST(TestClient, Usage) {
  const std::string v2 =
      "axo-testclient: Incorrect usage.\nusage: axo-testclient axomodule account domain\n"
      "   or: axo-testclient axomodule account domain password\n";
  const std::string v1 =
      "axo-v1testclient: Incorrect usage.\nusage: axo-testclient axomodule account domain "
      "[credential [credential ...]]\n";
  const struct {
    std::vector<std::string> argv;
    // A reference to v1 or v2 above, which must therefore outlive the table.
    const std::string& err;
  } cases[] = {
      {{bin("axo-testclient"), "m", "a"}, v2},
      {{bin("axo-testclient"), "m", "a", "d", "p", "x"}, v2},
      {{bin("axo-testclient")}, v2},
      {{bin("axo-v1testclient"), "m", "a"}, v1},
  };
  // Only the argument count is wrong in these cases. The first client accepts three or four
  // arguments after its name, so two, five and none are refused; the second has no upper limit, so
  // only too few can be tested.
  for (const auto& c : cases) {
    const Outcome o = run({c.argv});
    EXPECT_EQ(1, o.status) << c.argv.size();
    EXPECT_EQ(c.err, o.err) << c.argv.size();
    EXPECT_EQ("", o.out) << c.argv.size();
  }
}

TEST(TestClient, EveryLabelAndNullFacts) {
  TempDir dir;
  FakeModule full(dir, "full");
  // Number 8, the supplementary group, is left out here: it then has no line at all, unlike other
  // absent facts, which print "(null)".
  full.respond(response2(0, {{1, "u"},
                             {2, "1"},
                             {3, "2"},
                             {4, "R"},
                             {5, "/d"},
                             {6, "/s"},
                             {7, "g"},
                             {9, "su"},
                             {10, "/sd"},
                             {14, "dom"},
                             {15, "/mb"}}));
  Outcome o = run({{bin("axo-testclient"), full.path(), "u", ""}});
  EXPECT_EQ(0, o.status);
  EXPECT_EQ(
      "user name:        u\nuser ID:          1\ngroup ID:         2\nreal name:        R\n"
      "directory:        /d\nshell:            /s\ngroup name:       g\n"
      "system user name: su\nsystem directory: /sd\ndomain:           dom\n"
      "mailbox path:     /mb\n",
      o.out);

  FakeModule bare(dir, "bare");
  // Facts 4, 6 and 7 are missing and must show as "(null)", while 8 is given twice and must give
  // two lines, in the order sent.
  bare.respond(response1(0, {{1, "u"}, {2, "1"}, {3, "2"}, {5, "/d"}, {8, "3"}, {8, "4"}}));
  o = run({{bin("axo-v1testclient"), bare.path(), "u", ""}});
  EXPECT_EQ(0, o.status);
  EXPECT_EQ(
      "user name:        u\nuser ID:          1\ngroup ID:         2\nreal name:        (null)\n"
      "directory:        /d\nshell:            (null)\ngroup name:       (null)\n"
      "system user name: (null)\nsystem directory: (null)\ndomain:           (null)\n"
      "mailbox path:     (null)\nsupp. group ID:   3\nsupp. group ID:   4\n",
      o.out);
}

TEST(TestClient, OutOfScopeLine) {
  TempDir dir;
  FakeModule m(dir, "m");
  // A refusal can still carry a fact: the line for 16 goes to standard output although the status
  // is 100.
  m.respond(response2(100, {{16, "1"}}));
  Outcome o = run({{bin("axo-testclient"), m.path(), "u", "d", "p"}});
  EXPECT_EQ(100, o.status);
  EXPECT_EQ("axo-testclient" + kFailed100, o.err);
  EXPECT_EQ("out of scope:     1\n", o.out);
  // Protocol 1 has no scope.
  m.respond(response1(100, {{16, "1"}}));
  o = run({{bin("axo-v1testclient"), m.path(), "u", "d", "p"}});
  EXPECT_EQ(100, o.status);
  EXPECT_EQ("", o.out);
}

TEST(TestClient, StatusesPastTheTable) {
  TempDir dir;
  FakeModule m(dir, "m");
  // 200 fits in an exit status, so both clients must pass it on unchanged even though they have no
  // text for it.
  m.respond(response2(200, {}));
  for (const char* program : {"axo-testclient", "axo-v1testclient"}) {
    const Outcome o = run({{bin(program), m.path(), "u", ""}});
    EXPECT_EQ(200, o.status) << program;
    EXPECT_EQ(std::string(program) + ": Authentication failed, error #200 (Unknown error code)\n",
              o.err);
  }
}

// 260: the module list cannot be copied. The exit status keeps the low eight bits.
TEST(TestClient, StatusWithTheFatalFlag) {
  AXO_SKIP_PRELOADED_ALLOCATOR();
  const std::string failalloc = test_bin("libaxo-failalloc.so");
  // The module argument, at 70000 bytes, is longer than the 65536 set as the failing allocator's
  // minimum, so copying it fails while smaller allocations still succeed.
  const Outcome o = run({{bin("axo-testclient"), std::string(70000, 'm'), "u", ""},
                         "",
                         {{"LD_PRELOAD", failalloc}, {"AXO_FAILALLOC_MIN", "65536"}}});
  // 260 is 256 + 4, so the exit status is 4; only the message shows the full number.
  EXPECT_EQ(4, o.status);
  EXPECT_EQ("axo-testclient: Authentication failed, error #260 (Unknown error code)\n", o.err);
  EXPECT_EQ("", o.out);
}

TEST(TestClient, AccountAsSent) {
  TempDir dir;
  FakeModule m(dir, "m");
  m.respond(response2(100, {}));
  run({{bin("axo-testclient"), m.path(), "user@example.org", "", "pw"},
       "",
       {},
       {"AXO_LOOKUP_SECRET"}});
  // Each item is a type, a length and the text: 2, 11, "example.org". With an empty domain
  // argument, the client splits the account at the "@".
  EXPECT_EQ(bytes({2, 0, 1, 4}) + "user" + bytes({2, 11}) + "example.org" + bytes({3, 2}) + "pw" +
                bytes({0}),
            m.request());
  run({{bin("axo-testclient"), m.path(), "user", "given", ""}, "", {}, {"AXO_LOOKUP_SECRET"}});
  // A domain given as an argument is sent as it is, and an empty password leaves out item 3
  // altogether.
  EXPECT_EQ(bytes({2, 0, 1, 4}) + "user" + bytes({2, 5}) + "given" + bytes({0}), m.request());
  run({{bin("axo-v1testclient"), m.path(), "user@example.org", ""}});
  // The account is not split here. The length is explicit because the text holds NUL bytes: 1 + 16
  // + 3 = 20, the last three ending the account, the empty domain and the request.
  EXPECT_EQ(std::string("\x01user@example.org\0\0\0", 20), m.request());
  run({{bin("axo-v1testclient"), m.path(), "u", "d", "one", "two"}});
  EXPECT_EQ(std::string("\x01u\0d\0one\0two\0\0", 14), m.request());
}

}  // namespace
