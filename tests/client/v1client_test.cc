// The protocol-1 client: the request it builds, how it reads a response, its fact iteration,
// and the conveniences that read facts through it.
#include "axo/v1client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "tests/client/client_fixture.h"
#include "tests/client/lookup_mode_fixture.h"

namespace {

using namespace axo::test;

// Takes the credentials by value because the client wants pointers to writable characters. The
// pointers refer to this copy, which lives until the call returns, and a null pointer ends the
// list.
int authenticate(const std::string& module, const char* account, const char* domain,
                 std::vector<std::string> credentials, int split) {
  std::vector<char*> list;
  for (auto& c : credentials) list.push_back(c.data());
  list.push_back(nullptr);
  return axo_client_authenticate(module.c_str(), account, domain, list.data(), split);
}

// The NUL is added as a counted string, because appending the literal "" would add nothing.
std::string z(const std::string& text) { return text + std::string(1, '\0'); }

TEST(V1ClientRequest, Bytes) {
  // A request is the byte 1, then the account, the domain and each credential, all ended by a NUL,
  // and an empty string to close. The literals are broken after \x01 because the 'a' of "alice" is
  // a hex digit and would join the escape. In the split case "user%dom" gives account "user" and
  // domain "dom", and the domain "given" is dropped.
  const struct {
    const char* name;
    const char* account;
    const char* domain;
    std::vector<std::string> credentials;
    int split;
    const char* chars;  // AXO_ACCOUNT_SPLIT_CHARS, null: unset
    std::string request;
  } cases[] = {
      {"account, domain, password",
       "alice",
       "example.org",
       {"pw"},
       0,
       nullptr,
       z("\x01"
         "alice") +
           z("example.org") + z("pw") + z("")},
      {"null domain, no credential",
       "a",
       nullptr,
       {},
       0,
       nullptr,
       z("\x01"
         "a") +
           z("") + z("")},
      {"two credentials",
       "a",
       "d",
       {"pw", "x"},
       0,
       nullptr,
       z("\x01"
         "a") +
           z("d") + z("pw") + z("x") + z("")},
      {"split at the variable's character",
       "user%dom",
       "given",
       {},
       1,
       "%",
       z("\x01"
         "user") +
           z("dom") + z("")},
      {"flag clear sends the account as typed",
       "user%dom",
       "given",
       {},
       0,
       "%",
       z("\x01"
         "user%dom") +
           z("given") + z("")},
      {"default split character",
       "a@b@c",
       nullptr,
       {},
       1,
       nullptr,
       z("\x01"
         "a@b") +
           z("c") + z("")},
      {"no split character keeps the domain",
       "user",
       "given",
       {},
       1,
       nullptr,
       z("\x01"
         "user") +
           z("given") + z("")},
  };
  TempDir dir;
  FakeModule m(dir, "m");
  // A lone status byte 100 is a complete answer in protocol 1, so each case returns 100 and the
  // difference lies in the request.
  m.respond(std::string(1, 100));
  // Protocol 1 never takes the secret from the environment.
  setenv("AXO_LOOKUP_SECRET", "secret", 1);
  // The variable is set or unset anew for each case, or the "%" of one would still apply to the
  // next that expects the default.
  for (const auto& c : cases) {
    if (c.chars != nullptr) {
      setenv("AXO_ACCOUNT_SPLIT_CHARS", c.chars, 1);
    } else {
      unsetenv("AXO_ACCOUNT_SPLIT_CHARS");
    }
    EXPECT_EQ(100, authenticate(m.path(), c.account, c.domain, c.credentials, c.split)) << c.name;
    EXPECT_EQ(c.request, m.request()) << c.name;
  }
  unsetenv("AXO_LOOKUP_SECRET");
  unsetenv("AXO_ACCOUNT_SPLIT_CHARS");
}

TEST(V1ClientRequest, SizeLimit) {
  TempDir dir;
  FakeModule m(dir, "m");
  m.respond(std::string(1, 100));
  // 1 + (account + NUL) + (domain + NUL) must stay within 510: 1 + 400 + 109 = 510.
  const std::string account(399, 'a');
  EXPECT_EQ(100, authenticate(m.path(), account.c_str(), std::string(108, 'd').c_str(), {}, 0));
  // The 510 bytes counted above plus the empty string's NUL that closes the list.
  EXPECT_EQ(511u, m.request().size());
  // The first call was sent, so its recorded request has to go before called() can speak for the
  // two refused ones.
  std::filesystem::remove(m.path() + ".request");
  // One more byte of domain makes 511, past the limit, and the call fails with 1. Credentials
  // count as well, as the 600-byte one on the next line shows.
  EXPECT_EQ(1, authenticate(m.path(), account.c_str(), std::string(109, 'd').c_str(), {}, 0));
  EXPECT_EQ(1, authenticate(m.path(), "a", "", {std::string(600, 'p')}, 0));
  EXPECT_FALSE(m.called());
}

TEST(V1Client, Responses) {
  const std::string good = response1(0, required_facts());
  // Status 0 makes the client check the terminators, the required facts and the numbers; a
  // response with another status is accepted as it is. An empty user id passes and reads as 0.
  // That case has to stay last, because the check after the loop looks at the value it leaves.
  const struct {
    const char* name;
    std::string response;
    int status;
  } cases[] = {
      {"accepted", good, 0},
      {"status alone", std::string(1, 100), 100},
      {"status and a NUL", std::string("\x64\0", 2), 100},
      {"a failure is not examined", std::string("\x07garbage", 8), 7},
      {"success too short", std::string("\0\0", 2), 3},
      {"success not ended by two NULs", good.substr(0, good.size() - 1), 3},
      {"no directory", response1(0, {{1, "a"}, {2, "1"}, {3, "1"}}), 3},
      {"user id 12a", response1(0, {{1, "a"}, {2, "12a"}, {3, "1"}, {5, "/"}}), 3},
      {"empty user id", response1(0, {{1, "a"}, {2, ""}, {3, "1"}, {5, "/"}}), 0},
  };
  TempDir dir;
  FakeModule m(dir, "m");
  for (const auto& c : cases) {
    m.respond(c.response);
    EXPECT_EQ(c.status, authenticate(m.path(), "a", nullptr, {}, 0)) << c.name;
  }
  EXPECT_EQ(0u, axo_fact_userid);
}

TEST(V1Client, EmptyResponseIsMalformed) {
  TempDir dir;
  LocalServer server(
      dir / "sock", [](const std::string&) { return std::string(); }, false, 2);
  // The / binds tighter than the +, so the socket's path is complete before the prefix is put in
  // front. An answer without even a status byte counts as malformed, 3.
  EXPECT_EQ(3, authenticate("axo-local:" + dir / "sock", "a", nullptr, {}, 0));
}

TEST(V1Client, FactVariablesAndIteration) {
  TempDir dir;
  FakeModule m(dir, "m");
  // One group stands before the required facts and one after them, so the iteration has to pass
  // over other facts to find the second.
  Facts facts = {{8, "100"}, {6, "/bin/sh"}, {15, "/var/mail/alice"}};
  const Facts required = required_facts();
  facts.insert(facts.end(), required.begin(), required.end());
  facts.push_back({8, "500"});
  m.respond(response1(0, facts));
  // The response has no real name, so the pointer set here has to survive the call.
  axo_fact_realname = "unchanged";
  ASSERT_EQ(0, authenticate(m.path(), "alice", nullptr, {"pw"}, 0));
  EXPECT_STREQ("alice", axo_fact_username);
  EXPECT_EQ(1001u, axo_fact_userid);
  EXPECT_EQ(100u, axo_fact_groupid);
  EXPECT_STREQ("/home/alice", axo_fact_directory);
  EXPECT_STREQ("/bin/sh", axo_fact_shell);
  EXPECT_STREQ("/var/mail/alice", axo_fact_mailbox);
  EXPECT_STREQ("unchanged", axo_fact_realname);

  // The reader keeps its place for the number last asked for. It gives 100, then 500, then
  // ERR_NO_FACT for as long as the same number is asked; asking for the user name moves it back to
  // the start. The protocol-2 reader differs: there the call after ERR_NO_FACT starts over.
  uint64_t gid = 0;
  EXPECT_EQ(0, axo_client_fact_uint(FACT_SUPP_GROUPID, &gid));
  EXPECT_EQ(100u, gid);
  EXPECT_EQ(0, axo_client_fact_uint(FACT_SUPP_GROUPID, &gid));
  EXPECT_EQ(500u, gid);
  EXPECT_EQ(ERR_NO_FACT, axo_client_fact_uint(FACT_SUPP_GROUPID, &gid));
  EXPECT_EQ(ERR_NO_FACT, axo_client_fact_uint(FACT_SUPP_GROUPID, &gid)) << "stays at the end";
  const char* value;
  EXPECT_EQ(0, axo_client_fact_str(FACT_USERNAME, &value));
  EXPECT_STREQ("alice", value);
  EXPECT_EQ(0, axo_client_fact_uint(FACT_SUPP_GROUPID, &gid));
  EXPECT_EQ(100u, gid) << "another number in between starts over";
}

TEST(V1Client, LookupsStayInsideAFailedResponse) {
  TempDir dir;
  FakeModule m(dir, "m");
  // A failure's bytes are not checked; a lookup must not run past them.
  m.respond(std::string("\x07\x08unterminated", 14));
  // The 14 bytes are the status, the number 8 and twelve letters, with no NUL inside the response.
  // The value therefore has no end, and the lookup reports no fact.
  ASSERT_EQ(7, authenticate(m.path(), "a", nullptr, {}, 0));
  const char* value;
  EXPECT_EQ(ERR_NO_FACT, axo_client_fact_str(FACT_SUPP_GROUPID, &value));
  // The same shape with a NUL: four bytes, 7, 8, '5' and 0. The fact is now found although the
  // status is a failure. The literal is broken before the 5, which would otherwise be read as part
  // of the hex escape.
  m.respond(
      std::string("\x07\x08"
                  "5\0",
                  4));
  ASSERT_EQ(7, authenticate(m.path(), "a", nullptr, {}, 0));
  EXPECT_EQ(0, axo_client_fact_str(FACT_SUPP_GROUPID, &value));
  EXPECT_STREQ("5", value);
}

// The conveniences read groups through this library's reader, whose walk stays at its end.
TEST(V1Client, SetenvAfterTheCallerWalkedTheGroups) {
  TempDir dir;
  FakeModule m(dir, "m");
  Facts facts = required_facts();
  facts.insert(facts.end(), {{8, "7"}, {8, "8"}});
  m.respond(response1(0, facts));
  ASSERT_EQ(0, authenticate(m.path(), "alice", nullptr, {}, 0));
  uint64_t gid;
  // Leaves the reader at its end for the group number. axo_client_setenv must still find both
  // groups and not take over this position.
  while (axo_client_fact_uint(FACT_SUPP_GROUPID, &gid) == 0) {
  }
  // Without this, a GIDS inherited from outside could stand in for the one the call should set.
  unsetenv("GIDS");
  ASSERT_EQ(1, axo_client_setenv());
  EXPECT_STREQ("7,8", getenv("GIDS"));
  EXPECT_STREQ("1001", getenv("UID"));
}

// Passes one password as a null-terminated list, with no domain and no account split. The cast is
// there because the list's type has no const.
int verify(const std::string& module, const char* account, const char* password) {
  char* const credentials[] = {const_cast<char*>(password), nullptr};
  return axo_client_verify(module.c_str(), account, nullptr, credentials, 0);
}

// With AXO_LOOKUP_SECRET in the service's environment, a command-mode module would take the
// password for the secret; the verifying call starts it without the variable, so it checks.
TEST(V1ClientVerify, NeverAnsweredInLookupMode) {
  // Must outlive the loop: its destructor takes the lookup variables out of the environment again.
  LookupModeModules modules;
  for (const auto& t : modules.transports()) {
    EXPECT_EQ(t.wrong_password, verify(t.module, "alice", "wrong")) << t.name;
    EXPECT_EQ(t.right_password, verify(t.module, "alice", kRightPassword)) << t.name;
  }
  // The generic call hands the variable on: the command-mode module answers as a lookup would.
  EXPECT_EQ(ERR_NO_CREDENTIAL, authenticate(bin("axo-pwfile"), "alice", nullptr, {"wrong"}, 0));
}

// What no request can carry matches no account: a refusal, where the generic call cannot build
// the request (1). Nothing is sent.
TEST(V1ClientVerify, TooLongIsARefusal) {
  TempDir dir;
  FakeModule m(dir, "m");
  // The module would accept anything, so a refusal below cannot have come from it.
  m.respond(std::string(1, 0));
  // 1 for the version, 509 for the name and its NUL and 1 for the empty domain make 511, one past
  // the 510 limit even before the password.
  const std::string name(508, 'a');
  EXPECT_EQ(ERR_PERMANENT, verify(m.path(), name.c_str(), "pw"));
  EXPECT_EQ(ERR_GENERAL, authenticate(m.path(), name.c_str(), nullptr, {"pw"}, 0));
  EXPECT_FALSE(m.called());
}

}  // namespace
