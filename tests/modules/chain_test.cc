// axo-chain end to end: run in command mode (and as a long-running local-socket server) over
// fake modules that answer prepared bytes and record what they were sent, and over real
// password-file modules reached through each kind of module name.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "axo/protocol.h"
#include "tests/client/client_fixture.h"
#include "tests/module/server_harness.h"
#include "tests/support/testkit.h"
#include "tests/support/wire.h"

namespace {

using namespace axo::test;

const Items kAlice = {{FACT_USERNAME, "alice"},
                      {FACT_USERID, "1001"},
                      {FACT_GROUPID, "100"},
                      {FACT_DIRECTORY, "/home/alice"}};

const std::string kLogin =
    request2({{CRED_ACCOUNT, "alice"}, {CRED_DOMAIN, "example.org"}, {CRED_PASSWORD, "pw"}});

class Chain : public ::testing::Test {
 protected:
  // A fake module named `name` that answers `bytes`.
  FakeModule fake(const std::string& name, const std::string& bytes) {
    FakeModule m(dir_, name);
    m.respond(bytes);
    return m;
  }
  // axo-chain in command mode with the AXO_CHAIN variables of `entries` (digit to module list).
  Outcome ask(const std::string& req, const std::map<int, std::string>& entries,
              std::map<std::string, std::string> env = {}) {
    std::vector<std::string> unset = {"AXO_LOOKUP_SECRET"};
    for (int digit = 0; digit < 10; ++digit) {
      const std::string name = "AXO_CHAIN" + std::to_string(digit);
      if (entries.count(digit) != 0)
        env[name] = entries.at(digit);
      else if (env.count(name) == 0)
        unset.push_back(name);
    }
    return run(Command{.argv = {bin("axo-chain")}, .input = req, .set = env, .unset = unset});
  }
  TempDir dir_;
};

// Entries go in digit order whatever gaps lie between; each 100 moves on, anything else stops.
TEST_F(Chain, EntriesInDigitOrderUntilAnAnswerOtherThan100) {
  const std::string accept = response2(0, kAlice);
  const std::string refuse = response2(ERR_PERMANENT, {});
  const struct {
    const char* name;
    std::string first, second;  // answers of the modules at AXO_CHAIN3 and AXO_CHAIN7
    bool second_asked;
    std::string want;
  } cases[] = {
      {"first accepts", accept, refuse, false, accept},
      {"first refuses, second accepts", refuse, accept, true, accept},
      {"both refuse", refuse, refuse, true, refuse},
      {"first cannot check (4)", response2(ERR_IO, {}), accept, false, response2(ERR_IO, {})},
      {"first misses a credential (7)", response2(ERR_NO_CREDENTIAL, {}), accept, false,
       response2(ERR_NO_CREDENTIAL, {})},
      {"first answers garbage (3)", std::string("\x00\x05", 2), accept, false,
       response2(ERR_BAD_MODULE_DATA, {})},
      {"first answers nothing (4)", "", accept, false, response2(ERR_IO, {})},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FakeModule first(dir, "first"), second(dir, "second");
    if (!c.first.empty()) first.respond(c.first);
    second.respond(c.second);
    if (c.first.empty()) first.exit_with(ERR_IO);
    const Outcome o = ask(kLogin, {{3, first.path()}, {7, second.path()}});
    EXPECT_EQ(c.want, o.out) << c.name;
    EXPECT_EQ(static_cast<unsigned char>(c.want[0]), o.status) << c.name;
    EXPECT_TRUE(first.called()) << c.name;
    EXPECT_EQ(c.second_asked, second.called()) << c.name;
  }
  // The digits order the entries, not the order in which the variables were set.
  const FakeModule a = fake("a", accept), b = fake("b", response2(0, {{FACT_USERNAME, "bob"},
                                                                      {FACT_USERID, "2"},
                                                                      {FACT_GROUPID, "2"},
                                                                      {FACT_DIRECTORY, "/b"}}));
  EXPECT_EQ(accept, ask(kLogin, {{9, b.path()}, {1, a.path()}}).out);
  EXPECT_FALSE(b.called());
}

// The out-of-scope facts of the refusing entries combine: 0 once any entry claimed the account,
// else the last value reported, absent when none reported one.
TEST_F(Chain, CombinedOutOfScope) {
  const auto refuse = [](const char* scope) {
    return scope == nullptr ? response2(ERR_PERMANENT, {})
                            : response2(ERR_PERMANENT, {{FACT_OUTOFSCOPE, scope}});
  };
  const struct {
    const char* first;
    const char* second;
    const char* want;
  } cases[] = {
      {"1", "0", "0"},     {"0", "1", "0"}, {nullptr, nullptr, nullptr}, {"1", nullptr, "1"},
      {nullptr, "1", "1"}, {"7", "3", "3"}, {nullptr, "0", "0"},         {"not a number", "1", "1"},
  };
  for (const auto& c : cases) {
    const std::string name =
        std::string(c.first ? c.first : "-") + " then " + (c.second ? c.second : "-");
    TempDir dir;
    FakeModule first(dir, "first"), second(dir, "second");
    first.respond(refuse(c.first));
    second.respond(refuse(c.second));
    const Outcome o = ask(kLogin, {{0, first.path()}, {1, second.path()}});
    EXPECT_EQ(refuse(c.want), o.out) << name;
    EXPECT_EQ(ERR_PERMANENT, o.status) << name;
  }
}

// Every credential that the request holds goes on, in number order, the secret included; an empty
// one does not.
TEST_F(Chain, ForwardsCredentialsAndSecret) {
  const FakeModule m = fake("m", response2(ERR_PERMANENT, {}));
  const Items sent = {{CRED_PASSWORD, "pw"},
                      {CRED_ACCOUNT, "alice"},
                      {CRED_DOMAIN, ""},
                      {CRED_SECRET, "k"},
                      {CRED_CHALLENGE, "<1.2@h>"},
                      {CRED_RESPONSE, std::string("\0\xff", 2)},
                      {CRED_RESPONSE_TYPE, "CRAM-MD5"}};
  const std::string want = request2({{CRED_ACCOUNT, "alice"},
                                     {CRED_PASSWORD, "pw"},
                                     {CRED_SECRET, "k"},
                                     {CRED_CHALLENGE, "<1.2@h>"},
                                     {CRED_RESPONSE, std::string("\0\xff", 2)},
                                     {CRED_RESPONSE_TYPE, "CRAM-MD5"}});
  EXPECT_EQ(ERR_PERMANENT, ask(request2(sent), {{0, m.path()}}).status);
  EXPECT_EQ(want, m.request());
  // In lookup mode too: the request's own secret is sent, not a second one from the environment.
  EXPECT_EQ(ERR_PERMANENT,
            ask(request2(sent), {{0, m.path()}}, {{"AXO_LOOKUP_SECRET", "k"}}).status);
  EXPECT_EQ(want, m.request());
  // A protocol-1 request goes on in protocol 2.
  EXPECT_EQ(ERR_PERMANENT, ask(request1({"alice", "example.org", "pw"}), {{0, m.path()}}).status);
  EXPECT_EQ(
      request2({{CRED_ACCOUNT, "alice"}, {CRED_DOMAIN, "example.org"}, {CRED_PASSWORD, "pw"}}),
      m.request());
}

// The accepting module's facts in the fact variables go out; its repeated facts (supplementary
// groups) do not.
TEST_F(Chain, PassesOnTheFactVariables) {
  const Items all = {{FACT_USERNAME, "alice"},
                     {FACT_USERID, "18446744073709551615"},
                     {FACT_GROUPID, "100"},
                     {FACT_REALNAME, "Alice L"},
                     {FACT_DIRECTORY, "/home/alice"},
                     {FACT_SHELL, "/bin/sh"},
                     {FACT_GROUPNAME, "users"},
                     {FACT_SYS_USERNAME, "vmail"},
                     {FACT_SYS_DIRECTORY, "/var/vmail"},
                     {FACT_DOMAIN, "example.org"},
                     {FACT_MAILBOX, "/var/vmail/alice"}};
  Items sent = all;
  sent.insert(sent.begin(), {FACT_SUPP_GROUPID, "50"});
  const FakeModule refuse =
      fake("refuse", response2(ERR_PERMANENT, {{FACT_REALNAME, "Other"}, {FACT_SHELL, "/x"}}));
  const FakeModule accept = fake("accept", response2(0, sent));
  const Outcome o = ask(kLogin, {{0, refuse.path()}, {1, accept.path()}});
  EXPECT_EQ(response2(0, all), o.out);
  EXPECT_EQ(0, o.status);
  // Facts that the accepting module lacks stay absent, whatever an earlier entry sent.
  const FakeModule bare = fake("bare", response2(0, kAlice));
  EXPECT_EQ(response2(0, kAlice), ask(kLogin, {{0, refuse.path()}, {1, bare.path()}}).out);
}

TEST_F(Chain, Configuration) {
  // No entry: the module does not start.
  const Outcome none = ask(kLogin, {});
  EXPECT_EQ(ERR_CONFIG, none.status);
  EXPECT_EQ("", none.out);
  EXPECT_EQ("axo-chain: error: none of AXO_CHAIN0 to AXO_CHAIN9 is set\n", none.err);
  // An empty entry is an entry, one with no module to ask: a general failure ends the chain.
  const FakeModule m = fake("m", response2(0, kAlice));
  EXPECT_EQ(response2(ERR_GENERAL, {}), ask(kLogin, {{0, ""}, {1, m.path()}}).out);
  EXPECT_FALSE(m.called());
  // An entry that is a list: the client library's own fall-through applies inside it.
  const FakeModule out = fake("out", response2(ERR_PERMANENT, {{FACT_OUTOFSCOPE, "1"}}));
  EXPECT_EQ(response2(0, kAlice), ask(kLogin, {{5, out.path() + "," + m.path()}}).out);
}

// A long-running chain exports the accepted account's facts to its own environment, where the
// command-mode modules of later requests find them.
TEST_F(Chain, LongRunningBuildExportsTheFacts) {
  const std::string sock = dir_ / "chain.sock";
  Server server({bin("axo-chain-local"), sock}, {{"AXO_CHAIN0", test_bin("fake-module")},
                                                 {"FAKE_REALNAME_ENV", "USER"},
                                                 {"FAKE_SHELL", "/bin/sh"}});
  ASSERT_TRUE(server.started()) << server.errors();
  const auto facts = [](const std::string& user, const char* realname) {
    Items f = {{FACT_USERNAME, user}, {FACT_USERID, "1000"}, {FACT_GROUPID, "100"}};
    if (realname != nullptr) f.push_back({FACT_REALNAME, realname});
    f.push_back({FACT_DIRECTORY, "/home/fake"});
    f.push_back({FACT_SHELL, "/bin/sh"});
    return response2(0, f);
  };
  EXPECT_EQ(facts("alice", nullptr), local_exchange(sock, request2({{CRED_ACCOUNT, "alice"}})));
  EXPECT_EQ(facts("bob", "alice"), local_exchange(sock, request2({{CRED_ACCOUNT, "bob"}})));
  EXPECT_EQ(facts("carol", "bob"), local_exchange(sock, request2({{CRED_ACCOUNT, "carol"}})));
}

// Real modules: password files behind a local-socket server and behind a command-mode program,
// reached through axo-chain by the test client.
TEST_F(Chain, RealModules) {
  write_file(dir_ / "staff", "alice:wonderland:1001:100:Alice:/home/alice:/bin/sh\n");
  write_file(dir_ / "guests",
             "alice:other:2001:200:Guest Alice:/home/guest:/bin/sh\n"
             "bob:builder:2002:200:Bob:/home/bob:/bin/sh\n");
  const std::string sock = dir_ / "staff.sock";
  Server staff({bin("axo-pwfile-local"), sock}, {{"AXO_PWFILE_PATH", dir_ / "staff"}});
  ASSERT_TRUE(staff.started()) << staff.errors();
  const std::string guests = dir_ / "guests-module";
  write_file(
      guests,
      "#!/bin/sh\nAXO_PWFILE_PATH='" + (dir_ / "guests") + "' exec '" + bin("axo-pwfile") + "'\n",
      0755);
  const auto client = [&](const std::string& account, const std::string& password) {
    return run(Command{.argv = {bin("axo-testclient"), bin("axo-chain"), account, "", password},
                       .set = {{"AXO_CHAIN0", "axo-local:" + sock}, {"AXO_CHAIN1", guests}},
                       .unset = {"AXO_LOOKUP_SECRET", "AXO_CHAIN2"}});
  };
  const struct {
    const char* account;
    const char* password;
    int status;
    const char* directory;
  } cases[] = {
      {"alice", "wonderland", 0, "/home/alice"}, {"alice", "other", 0, "/home/guest"},
      {"bob", "builder", 0, "/home/bob"},        {"alice", "nothing", ERR_PERMANENT, nullptr},
      {"carol", "x", ERR_PERMANENT, nullptr},
  };
  for (const auto& c : cases) {
    const Outcome o = client(c.account, c.password);
    const std::string name = std::string(c.account) + "/" + c.password;
    EXPECT_EQ(c.status, o.status) << name << ": " << o.err;
    if (c.directory != nullptr) {
      EXPECT_NE(std::string::npos, o.out.find("directory:        " + std::string(c.directory)))
          << name << ": " << o.out;
    }
  }
}

}  // namespace
