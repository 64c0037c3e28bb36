// The protocol-2 client: response checks, the module-list walk, the request it builds, the fact
// table and its iteration, and the account split.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>

#include "client/v2client_response.h"
#include "tests/client/client_fixture.h"
#include "tests/client/v2client_fixture.h"

namespace {

using namespace axo::test;
using axo::client::FactEntry;
using axo::client::kFactTable;

std::string b(std::initializer_list<int> values) { return bytes(values); }

// Hands read_response the string's own storage, so whatever it writes shows in the caller's
// response. Taking the table as an array reference fixes its size at compile time.
int read(std::string& response, const std::string& random, FactEntry (&table)[kFactTable]) {
  return axo::client::read_response(
      std::span(reinterpret_cast<unsigned char*>(response.data()), response.size()),
      std::span(reinterpret_cast<const unsigned char*>(random.data()), random.size()), table);
}

TEST(V2ClientResponse, MalformedIsRejectedUntouched) {
  // A response is a status, the count of random bytes, those bytes, then items of number, length
  // and value, and a closing 0. Each case breaks one of these. In "value runs into the
  // terminator", for example, the length 2 covers 'a' and the final 0, which leaves nothing to end
  // the list.
  const struct {
    const char* name;
    std::string random, response;
  } cases[] = {
      {"empty", "", ""},
      {"two bytes", "", b({0, 0})},
      {"count not echoed", "ab", b({0, 0, 0})},
      {"count differs", "", b({0, 1, 'x', 0})},
      {"random bytes differ", "abcdefgh", b({0, 8}) + "abcdefgX" + b({0})},
      {"random bytes past the end", "abcdefgh", b({0, 8, 'a', 'b'})},
      {"random bytes with no terminator after", "ab", b({0, 2, 'a', 'b'})},
      {"not terminated", "", b({0, 0, 1, 1, 'a'})},
      {"number without its length", "", b({0, 0, 1, 0})},
      {"value runs into the terminator", "", b({0, 0, 1, 2, 'a', 0})},
      {"value past the end", "", b({0, 0, 1, 5, 'a', 0})},
      {"second value past the end", "", b({0, 0, 1, 1, 'a', 8, 9, '1', 0})},
  };
  for (const auto& c : cases) {
    // The 7 is a marker: it must still be there afterwards, which shows that a rejected response
    // leaves the first table entry alone.
    FactEntry table[kFactTable] = {{7, 7}};
    // The case is const and the reader needs writable bytes. The copy is compared with the
    // original to show that nothing was changed before the rejection.
    std::string response = c.response;
    EXPECT_EQ(ERR_BAD_MODULE_DATA, read(response, c.random, table)) << c.name;
    EXPECT_EQ(c.response, response) << c.name;
    EXPECT_EQ(7u, table[0].number) << c.name;
  }
}

TEST(V2ClientResponse, FactsBecomeTextsInPlace) {
  FactEntry table[kFactTable];
  // Status, a random count of 0 and the terminator are the least that passes. Required facts are
  // no concern of this reader; the same answer through the client gives 3, as the module-list test
  // shows.
  std::string shortest = b({0, 0, 0});
  ASSERT_EQ(0, read(shortest, "", table));
  EXPECT_EQ(0u, table[0].number);

  // Echoed random bytes, a fact of two bytes, a repeated fact with an empty value, and bytes
  // after the end of the list, which are not read.
  std::string response = b({100, 2, 'r', 's', 1, 2, 'a', 'b', 8, 1, '5', 8, 0, 0, 'x', 0});
  ASSERT_EQ(0, read(response, "rs", table));
  // Offsets point at the values, not at the item headers. Bytes 0 to 3 are the status, the count
  // and "rs"; item 1 starts at 4, so its value is at 6. The two items numbered 8 start at 8 and
  // 11, with values at 10 and 13. An entry with number 0 ends the table.
  const FactEntry expected[] = {{1, 6}, {8, 10}, {8, 13}, {0, 0}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(expected[i].number, table[i].number) << i;
    EXPECT_EQ(expected[i].offset, table[i].offset) << i;
  }
  // "ab" fills bytes 6 and 7, and byte 8 held the next item's number. It reads as a C string
  // because that byte is overwritten with a NUL once the number is in the table. The empty value
  // at 13 is simply the list's own terminator.
  EXPECT_STREQ("ab", response.c_str() + 6);
  EXPECT_STREQ("5", response.c_str() + 10);
  EXPECT_STREQ("", response.c_str() + 13);
  EXPECT_EQ(2, response[5]);  // the length bytes stay
}

// What each module of a list answers, and which were asked.
struct Walk {
  const char* name;
  std::vector<std::string> answers;  // "" for a module that is no program at all
  // The result of the whole call, which is that of the module where the walk ended.
  int status;
  // One flag for each module, at the same index as its answer.
  std::vector<bool> asked;
};

TEST(V2Client, ModuleListWalk) {
  const std::string accept = response2(0, required_facts());
  // Status 100 alone moves the walk on, and then just when fact 16 is absent, unreadable or "1"; a
  // "0" ends it with 100. Another status, a malformed answer or a program that cannot be run ends
  // it too, so a later module that would accept is not asked. When the list runs out, the result
  // is 100.
  const Walk cases[] = {
      {"out of scope 1 goes on", {response2(100, {{16, "1"}}), accept}, 0, {true, true}},
      {"out of scope 0 stops", {response2(100, {{16, "0"}}), accept}, 100, {true, false}},
      {"no scope fact goes on", {response2(100, {}), accept}, 0, {true, true}},
      {"unreadable scope goes on", {response2(100, {{16, "x"}}), accept}, 0, {true, true}},
      {"every module out of scope",
       {response2(100, {}), response2(100, {{16, "1"}})},
       100,
       {true, true}},
      {"another status stops", {response2(7, {}), accept}, 7, {true, false}},
      {"malformed stops", {b({100, 0, 16, 1, '1'}), accept}, 3, {true, false}},
      {"unreachable stops", {"", accept}, 4, {false, false}},
      {"status 0 without facts", {response2(0, {})}, 3, {true}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string list;
    std::vector<FakeModule> modules;
    for (size_t i = 0; i < c.answers.size(); ++i) {
      modules.emplace_back(dir, "m" + std::to_string(i));
      // An empty answer stands for an unreachable module: with the program file gone there is
      // nothing to run, and the call gives 4.
      if (c.answers[i].empty()) std::filesystem::remove(modules.back().path());
      modules.back().respond(c.answers[i]);
      list += (i ? "," : "") + modules.back().path();
    }
    EXPECT_EQ(c.status, authenticate(list, {{CRED_ACCOUNT, "alice"}})) << c.name;
    for (size_t i = 0; i < c.asked.size(); ++i)
      EXPECT_EQ(c.asked[i], modules[i].called()) << c.name << ", module " << i;
  }
}

TEST(V2Client, EmptyModuleListIsAMistakeNotARefusal) {
  EXPECT_EQ(ERR_GENERAL, authenticate("", {{CRED_ACCOUNT, "alice"}}));
}

TEST(V2Client, ScopeOfTheLastModuleCanBeRead) {
  TempDir dir;
  FakeModule m(dir, "m");
  m.respond(response2(100, {{16, "1"}}));
  ASSERT_EQ(100, authenticate(m.path(), {}));
  // The 9 is neither of the expected values, so reading 1 proves that the fact was stored. The
  // facts of a well-formed refusal stay readable after the call.
  uint64_t scope = 9;
  EXPECT_EQ(0, axo_client_fact_uint(FACT_OUTOFSCOPE, &scope));
  EXPECT_EQ(1u, scope);
}

TEST(V2Client, ExitStatusDecides) {
  TempDir dir;
  FakeModule m(dir, "m");
  // A success written, a failure exited: the failure counts, and the list runs out.
  m.respond(response2(0, required_facts()));
  m.exit_with(100);
  EXPECT_EQ(100, authenticate(m.path(), {}));
  // The reverse: the response says 100, the exit status 0, and the call succeeds. The required
  // facts have to be in this response, because a success without them would be rejected with 3.
  m.respond(response2(100, required_facts()));
  m.exit_with(0);
  EXPECT_EQ(0, authenticate(m.path(), {}));
}

TEST(V2Client, CommandPrefixRunsTheSameProgram) {
  TempDir dir;
  FakeModule m(dir, "m");
  m.respond(response2(0, required_facts()));
  EXPECT_EQ(0, authenticate("axo-command:" + m.path(), {{CRED_ACCOUNT, "alice"}}));
  // The prefix chooses the transport and is not part of the program's path. The request is what a
  // bare path would get: version 2, no random bytes, item 1 of length 5 and the terminator.
  EXPECT_EQ(b({2, 0, 1, 5}) + "alice" + b({0}), m.request());
}

TEST(V2Client, RequiredFacts) {
  // 18446744073709551616 is 2 to the power of 64, one more than an id can hold, while the value
  // one below is accepted. An empty id counts as 0. The last case must stay last, because the two
  // checks after the loop read the ids it leaves behind.
  const struct {
    const char* name;
    Facts facts;
    int status;
  } cases[] = {
      {"all there", required_facts(), 0},
      {"no user name", {{2, "1"}, {3, "1"}, {5, "/"}}, 3},
      {"no user id", {{1, "a"}, {3, "1"}, {5, "/"}}, 3},
      {"no group id", {{1, "a"}, {2, "1"}, {5, "/"}}, 3},
      {"no directory", {{1, "a"}, {2, "1"}, {3, "1"}}, 3},
      {"user id 12a", {{1, "a"}, {2, "12a"}, {3, "1"}, {5, "/"}}, 3},
      {"group id past 64 bits", {{1, "a"}, {2, "1"}, {3, "18446744073709551616"}, {5, "/"}}, 3},
      {"signed user id", {{1, "a"}, {2, "-1"}, {3, "1"}, {5, "/"}}, 3},
      {"empty user id", {{1, "a"}, {2, ""}, {3, "18446744073709551615"}, {5, "/"}}, 0},
  };
  TempDir dir;
  FakeModule m(dir, "m");
  for (const auto& c : cases) {
    m.respond(response2(0, c.facts));
    EXPECT_EQ(c.status, authenticate(m.path(), {})) << c.name;
  }
  EXPECT_EQ(0u, axo_fact_userid);
  EXPECT_EQ(UINT64_MAX, axo_fact_groupid);
}

TEST(V2Client, FactVariables) {
  TempDir dir;
  FakeModule m(dir, "m");
  // The facts are deliberately out of numeric order, with the required ones at the end, so each
  // variable has to be filled by fact number and not by position.
  m.respond(response2(0, {{6, "/bin/sh"},
                          {4, "Alice L."},
                          {7, "staff"},
                          {9, "vmail"},
                          {10, "/var/vmail"},
                          {14, "example.org"},
                          {15, "/var/mail/alice"},
                          {1, "alice"},
                          {2, "1001"},
                          {3, "100"},
                          {5, "/home/alice"}}));
  ASSERT_EQ(0, authenticate(m.path(), {}));
  EXPECT_STREQ("alice", axo_fact_username);
  EXPECT_EQ(1001u, axo_fact_userid);
  EXPECT_EQ(100u, axo_fact_groupid);
  EXPECT_STREQ("/home/alice", axo_fact_directory);
  EXPECT_STREQ("/bin/sh", axo_fact_shell);
  EXPECT_STREQ("Alice L.", axo_fact_realname);
  EXPECT_STREQ("staff", axo_fact_groupname);
  EXPECT_STREQ("vmail", axo_fact_sys_username);
  EXPECT_STREQ("/var/vmail", axo_fact_sys_directory);
  EXPECT_STREQ("example.org", axo_fact_domain);
  EXPECT_STREQ("/var/mail/alice", axo_fact_mailbox);

  // A fact that the next response lacks keeps what the caller put there.
  axo_fact_shell = "unchanged";
  m.respond(response2(0, required_facts()));
  ASSERT_EQ(0, authenticate(m.path(), {}));
  EXPECT_STREQ("unchanged", axo_fact_shell);
}

TEST(V2Client, FactsOfAnEarlierResponseNeverNameTheNewOne) {
  TempDir dir;
  FakeModule m(dir, "m");
  // The shell comes first, so its text lies near the start of the response, where the next answer
  // puts its long user name.
  Facts facts = {{6, "/bin/sh"}, {1, "a"}, {2, "1"}, {3, "1"}, {5, "/h"}};
  m.respond(response2(0, facts));
  ASSERT_EQ(0, authenticate(m.path(), {}));
  EXPECT_STREQ("/bin/sh", axo_fact_shell);
  // The next answer has no shell, and other bytes where the old shell stood.
  m.respond(response2(0, {{1, "bob-with-a-much-longer-name"}, {2, "2"}, {3, "2"}, {5, "/b"}}));
  ASSERT_EQ(0, authenticate(m.path(), {}));
  // Null, whereas a string the caller had put there is kept (see FactVariables). A pointer set
  // from the earlier response would now show bytes of the new one, so it has to be cleared.
  EXPECT_EQ(nullptr, axo_fact_shell);
  EXPECT_STREQ("bob-with-a-much-longer-name", axo_fact_username);
}

TEST(V2Client, OutOfScopeModuleThenAFailedOneLeavesNoStaleFacts) {
  TempDir dir;
  FakeModule first(dir, "first"), second(dir, "second");
  // The first module's fact 16 sits far into its response; the second answers garbage there.
  Facts padding = {{20, std::string(200, 'p')}, {21, std::string(200, 'q')}, {16, "1"}};
  // The value of fact 16 is at offset 408: 2 header bytes, two items of 202 bytes each, then its
  // own number and length. Status 100 with scope "1" sends the walk on to the second module.
  first.respond(response2(ERR_PERMANENT, padding));
  // The second byte, 255, does not match the random count of 0 that was sent, so the answer is
  // rejected. It is also long enough to cover offset 408.
  second.respond(std::string(512, '\xff'));
  EXPECT_EQ(ERR_BAD_MODULE_DATA, authenticate(first.path() + "," + second.path(), {}));
  uint64_t scope = 7;
  // The first module's table must be gone by now; its entry for fact 16 would point into the
  // second module's garbage. The 7 stays because a failed lookup stores nothing.
  EXPECT_EQ(ERR_NO_FACT, axo_client_fact_uint(FACT_OUTOFSCOPE, &scope));
  EXPECT_EQ(7u, scope);
}

TEST(V2Client, RepeatedFactsIterate) {
  TempDir dir;
  FakeModule m(dir, "m");
  // Runs with the groups before the required facts and again after them, so that the last group is
  // once in mid-list and once right before the terminator.
  for (const bool last : {false, true}) {
    Facts facts = required_facts();
    // The 0 in the middle makes sure that a value of zero is not taken for the end of the walk.
    const Facts groups = {{8, "100"}, {8, "0"}, {8, "500"}};
    facts.insert(last ? facts.end() : facts.begin(), groups.begin(), groups.end());
    m.respond(response2(0, facts));
    ASSERT_EQ(0, authenticate(m.path(), {}));
    uint64_t gid = 7;
    for (const uint64_t expected : {100, 0, 500}) {
      EXPECT_EQ(0, axo_client_fact_uint(FACT_SUPP_GROUPID, &gid)) << last;
      EXPECT_EQ(expected, gid) << last;
    }
    EXPECT_EQ(ERR_NO_FACT, axo_client_fact_uint(FACT_SUPP_GROUPID, &gid)) << last;
    EXPECT_EQ(500u, gid) << "untouched when absent";
    // ERR_NO_FACT is reported once, and the next call for the same number begins again. That is
    // why a loop reading until failure, such as all_of, can be repeated without a reset.
    EXPECT_EQ(0, axo_client_fact_uint(FACT_SUPP_GROUPID, &gid)) << last;
    EXPECT_EQ(100u, gid) << "starts over";

    // Another number, or one that never occurs, starts the next walk at the beginning.
    const char* value;
    uint32_t length;
    EXPECT_EQ(0, axo_client_fact_str(FACT_USERNAME, &value, &length));
    EXPECT_EQ(0, axo_client_fact_uint(FACT_SUPP_GROUPID, &gid));
    EXPECT_EQ(100u, gid);
    // No fact has the number -1, yet asking for it still counts as another number and resets the
    // walk.
    EXPECT_EQ(ERR_NO_FACT, axo_client_fact_uint(-1, &gid));
    EXPECT_EQ(0, axo_client_fact_uint(FACT_SUPP_GROUPID, &gid));
    EXPECT_EQ(100u, gid);
  }
}

TEST(V2Client, FactValuesHoldAnyByte) {
  TempDir dir;
  FakeModule m(dir, "m");
  Facts facts = required_facts();
  facts.push_back({8, "12x"});
  facts.push_back({8, "13"});
  facts.push_back({20, std::string("a\0b", 3)});
  m.respond(response2(0, facts));
  ASSERT_EQ(0, authenticate(m.path(), {}));
  // The reader returns a length with the pointer, so the NUL inside the value does not cut it
  // short.
  EXPECT_EQ(std::vector<std::string>{std::string("a\0b", 3)}, all_of(20));
  // Not a number: nothing stored, and the walk has moved past it.
  uint64_t gid = 7;
  // "12x" is used up although it could not be converted. Were the walk to stay on it, a caller
  // could not reach the 13 behind it.
  EXPECT_EQ(ERR_BAD_MODULE_DATA, axo_client_fact_uint(FACT_SUPP_GROUPID, &gid));
  EXPECT_EQ(7u, gid);
  EXPECT_EQ(0, axo_client_fact_uint(FACT_SUPP_GROUPID, &gid));
  EXPECT_EQ(13u, gid);
}

TEST(V2Client, NoFactsAfterAFailedExchange) {
  TempDir dir;
  FakeModule m(dir, "m");
  m.respond(response2(0, required_facts()));
  ASSERT_EQ(0, authenticate(m.path(), {}));
  // The response buffer now holds garbage that was never checked: no fact may be read from it.
  m.respond(std::string(40, 'x'));
  // The second byte, 'x', is read as a random count of 120 where 0 was sent, so the response fails
  // its check.
  EXPECT_EQ(ERR_BAD_MODULE_DATA, authenticate(m.path(), {}));
  EXPECT_TRUE(all_of(FACT_USERNAME).empty());
  // The module cannot be started, so there is no response at all, and the facts must be gone in
  // this case too.
  EXPECT_EQ(ERR_IO, authenticate(dir / "missing", {}));
  EXPECT_TRUE(all_of(FACT_USERNAME).empty());
}

TEST(V2ClientRequest, CredentialsInOrderAndTheSecret) {
  TempDir dir;
  FakeModule m(dir, "m");
  m.respond(response2(100, {{16, "0"}}));
  const std::string account = b({1, 5}) + "alice" + b({3, 2}) + "pw";
  // The secret from the environment goes in as item 4 after the caller's credentials. A variable
  // set to the empty string still sends an item, of length 0; an unset one sends none. A secret
  // given by the caller replaces the environment's, so item 4 occurs once. The type 0x103 goes out
  // as 3, its low eight bits.
  const struct {
    const char* name;
    const char* secret;  // AXO_LOOKUP_SECRET, null for unset
    Credentials credentials;
    std::string items;
  } cases[] = {
      {"caller's order",
       nullptr,
       {{CRED_ACCOUNT, "alice"}, {CRED_PASSWORD, "pw"}, {CRED_DOMAIN, "ex"}},
       account + b({2, 2}) + "ex"},
      {"secret from the environment",
       "s3",
       {{CRED_ACCOUNT, "alice"}, {CRED_PASSWORD, "pw"}},
       account + b({4, 2}) + "s3"},
      {"empty secret", "", {{CRED_ACCOUNT, "alice"}, {CRED_PASSWORD, "pw"}}, account + b({4, 0})},
      {"the caller's secret wins", "s3", {{CRED_SECRET, "mine"}}, b({4, 4}) + "mine"},
      {"low eight bits of the number", nullptr, {{0x103, "x"}, {0, ""}}, b({3, 1, 'x', 0, 0})},
      {"no credentials", nullptr, {}, ""},
  };
  for (const auto& c : cases) {
    if (c.secret != nullptr) {
      setenv("AXO_LOOKUP_SECRET", c.secret, 1);
    } else {
      unsetenv("AXO_LOOKUP_SECRET");
    }
    EXPECT_EQ(100, authenticate(m.path(), c.credentials)) << c.name;
    // The fixed part is version 2 and a random count of 0, as the list names no UDP module.
    EXPECT_EQ(b({2, 0}) + c.items + b({0}), m.request()) << c.name;
  }
  unsetenv("AXO_LOOKUP_SECRET");
}

TEST(V2ClientRequest, SizeLimits) {
  TempDir dir;
  FakeModule m(dir, "m");
  m.respond(response2(100, {{16, "0"}}));
  const struct {
    const char* name;
    Credentials credentials;
    int status;
  } cases[] = {
      // The header takes 2 bytes, an item 2 plus its value: 2 + 257 + 251 = 510 fits.
      {"510 bytes before the terminator",
       {{1, std::string(255, 'a')}, {3, std::string(249, 'b')}},
       100},
      {"511 bytes", {{1, std::string(255, 'a')}, {3, std::string(250, 'b')}}, 1},
      {"a value of 256 bytes", {{3, std::string(256, 'b')}}, 1},
  };
  for (const auto& c : cases) {
    // A request left by the case before would make called() true for one that sent nothing.
    std::filesystem::remove(m.path() + ".request");
    EXPECT_EQ(c.status, authenticate(m.path(), c.credentials)) << c.name;
    EXPECT_EQ(c.status == 100, m.called()) << c.name;
    if (c.status == 100) {
      // 510 bytes and the terminator.
      EXPECT_EQ(511u, m.request().size()) << c.name;
    }
  }
  // The secret from the environment counts as well.
  setenv("AXO_LOOKUP_SECRET", std::string(256, 's').c_str(), 1);
  EXPECT_EQ(1, authenticate(m.path(), {}));
  unsetenv("AXO_LOOKUP_SECRET");
}

// axo_client_verify: no secret, neither the environment's nor the caller's; what the party gave
// and no request can carry is a refusal, while what the service made itself stays a failure.
TEST(V2ClientVerify, SecretsAndSizes) {
  TempDir dir;
  FakeModule m(dir, "m");
  m.respond(response2(100, {{16, "0"}}));
  setenv("AXO_LOOKUP_SECRET", "s3", 1);
  const std::string long_value(256, 'x');
  // Account, domain, password and response come from the party being checked, so excess length
  // there means 100. A secret or an overlong challenge is the service's own doing and gives 1. In
  // "request too long" each value fits its length byte, but 2 + 257 + 257 = 516 is over the 510
  // allowed.
  const struct {
    const char* name;
    Credentials credentials;
    int status;
  } cases[] = {
      {"no secret from the environment", {{CRED_ACCOUNT, "alice"}, {CRED_PASSWORD, "pw"}}, 100},
      {"a caller's secret", {{CRED_ACCOUNT, "alice"}, {CRED_SECRET, "s3"}}, 1},
      {"account too long", {{CRED_ACCOUNT, long_value}, {CRED_PASSWORD, "pw"}}, 100},
      {"domain too long", {{CRED_ACCOUNT, "a"}, {CRED_DOMAIN, long_value}}, 100},
      {"password too long", {{CRED_ACCOUNT, "a"}, {CRED_PASSWORD, long_value}}, 100},
      {"response too long", {{CRED_ACCOUNT, "a"}, {CRED_RESPONSE, long_value}}, 100},
      {"request too long",
       {{CRED_ACCOUNT, std::string(255, 'a')}, {CRED_DOMAIN, std::string(255, 'd')}},
       100},
      {"challenge too long", {{CRED_ACCOUNT, "a"}, {CRED_CHALLENGE, long_value}}, 1},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(m.path() + ".request");
    std::vector<axo_credential> list;
    for (const auto& [type, value] : c.credentials) {
      axo_credential item = {type, {}};
      ASSERT_TRUE(str_copyb(&item.value, value.data(), static_cast<uint32_t>(value.size())));
      list.push_back(item);
    }
    EXPECT_EQ(c.status,
              axo_client_verify(m.path().c_str(), static_cast<uint32_t>(list.size()), list.data()))
        << c.name;
    for (auto& item : list) str_free(&item.value);
    // The module answers 100 as well, so the status cannot tell a refusal made by the client from
    // one that was sent. Of the cases with status 100, the first alone has "alice" as its account,
    // and it is the one that goes out.
    const bool sent = c.status == 100 && c.credentials[0].second == "alice";
    EXPECT_EQ(sent, m.called()) << c.name;
    if (sent) {
      // No item 4 appears, although AXO_LOOKUP_SECRET is set.
      EXPECT_EQ(b({2, 0, 1, 5}) + "alice" + b({3, 2}) + "pw" + b({0}), m.request());
    }
  }
  // The generic call keeps its rules: a name too long cannot be built (1), not refused.
  EXPECT_EQ(1, authenticate(m.path(), {{CRED_ACCOUNT, long_value}}));
  unsetenv("AXO_LOOKUP_SECRET");
}

// Random bytes go out only when the list names a UDP module; their count is decided once per
// process, so each setting runs in a child of its own. The fake answers status 7 with the
// random bytes echoed, which ends the walk before the UDP module is reached.
std::string random_bytes_seen(const char* setting) {
  // The setting is applied inside the child, before its first request, because the count stays
  // fixed from then on.
  return in_child([setting] {
    if (setting != nullptr) setenv("AXO_RANDOM_BYTES", setting, 1);
    TempDir dir;
    FakeModule m(dir, "m");
    m.respond(response2(7, {}));
    m.echo();
    std::string seen;
    // The same module twice, first alone and then followed by a UDP module. Each pass adds the
    // status, a colon and, if a request went out, its random count and size: "7:8/14 " is status
    // 7, 8 random bytes, 14 bytes in all.
    for (const std::string& list : {m.path(), m.path() + ",axo-udp:127.0.0.1:9"}) {
      std::filesystem::remove(m.path() + ".request");
      const int status = authenticate(list, {{CRED_ACCOUNT, "a"}});
      const std::string request = m.request();
      seen += std::to_string(status) + ":";
      // A call that fails before sending leaves no request, and its entry stops after the colon,
      // as in "1: ".
      if (!request.empty())
        seen += std::to_string(static_cast<unsigned char>(request[1])) + "/" +
                std::to_string(request.size());
      seen += " ";
    }
    return seen;
  });
}

TEST(V2ClientRequest, RandomBytesOnlyForUdp) {
  // Request sizes: 2 + n random bytes + 3 for the account + the terminator.
  EXPECT_EQ("7:0/6 7:8/14 ", random_bytes_seen(nullptr));
  // 2 + 16 + 3 + 1 = 22; with the default of 8 it is 14.
  EXPECT_EQ("7:0/6 7:16/22 ", random_bytes_seen("16"));
  // 300 does not fit the count byte and -1 is no count. Both fail with 1, but just where random
  // bytes are needed: the list without a UDP module still works. 0 is valid and turns them off.
  EXPECT_EQ("7:0/6 1: ", random_bytes_seen("300"));
  EXPECT_EQ("7:0/6 1: ", random_bytes_seen("-1"));
  EXPECT_EQ("7:0/6 7:0/6 ", random_bytes_seen("0"));
}

TEST(V2ClientRequest, RandomBytesChangeAndMustBeEchoed) {
  TempDir dir;
  FakeModule m(dir, "m");
  m.respond(response2(7, {}));
  m.echo();
  const std::string list = m.path() + ",axo-udp:127.0.0.1:9";
  ASSERT_EQ(7, authenticate(list, {}));
  const std::string first = m.request();
  ASSERT_EQ(7, authenticate(list, {}));
  // Skips the version and the count and compares the eight random bytes of the two requests.
  EXPECT_NE(first.substr(2, 8), m.request().substr(2, 8));
  // A response that does not echo them is refused, whatever its status.
  std::filesystem::remove(m.path() + ".echo");
  // Well formed and with the right count, but the eight bytes are zeros instead of those sent, so
  // the check has to compare the bytes themselves.
  m.respond(b({0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(3, authenticate(list, {}));
}

// One request for the whole list: a local module behind a UDP module that declared the account
// out of scope gets the same bytes, random ones included.
TEST(V2Client, UdpThenLocalShareOneRequest) {
  TempDir dir;
  // Status 100 with fact 16 set to "1" makes the client go on to the local module.
  UdpModule udp(dir, 0, 100, hex(b({16, 1, '1'})));
  LocalServer local(dir / "sock", [](const std::string& request) {
    // The number of random bytes is read from the request. The answer then repeats the count byte
    // and the bytes after it, 1 + n in all, since the client rejects a response without that echo.
    const size_t n = request.size() > 1 ? static_cast<unsigned char>(request[1]) : 0;
    return std::string(1, '\0') + request.substr(1, 1 + n) + items2(required_facts());
  });
  EXPECT_EQ(0, authenticate("axo-udp:" + udp.address() + ",axo-local:" + dir / "sock",
                            {{CRED_ACCOUNT, "alice"}}));
  local.join();
  // Without AXO_RANDOM_BYTES the count is 8.
  EXPECT_EQ(8, local.request()[1]);
  EXPECT_EQ(udp.last_request(), local.request());
  EXPECT_STREQ("alice", axo_fact_username);
}

TEST(V2Client, SplitAccount) {
  // The split is at the last character found in the set: with "%+", "a@b%c+d" is cut at the +, and
  // the @ counts for nothing. Without a match the domain stays "old"; with a match at the very end
  // it becomes empty. A variable that is set but empty overrides the default and turns splitting
  // off.
  const struct {
    const char* name;
    const char* chars;  // AXO_ACCOUNT_SPLIT_CHARS, null for unset
    const char* account;
    const char* account_after;
    const char* domain_after;
  } cases[] = {
      {"at the last @", nullptr, "a@b@c", "a@b", "c"},
      {"nothing to split", nullptr, "alice", "alice", "old"},
      {"empty rest", nullptr, "alice@", "alice", ""},
      {"the variable's characters", "%+", "a@b%c+d", "a@b%c", "d"},
      {"empty variable splits nothing", "", "a@b", "a@b", "old"},
  };
  for (const auto& c : cases) {
    if (c.chars != nullptr) {
      setenv("AXO_ACCOUNT_SPLIT_CHARS", c.chars, 1);
    } else {
      unsetenv("AXO_ACCOUNT_SPLIT_CHARS");
    }
    str account = {}, domain = {};
    ASSERT_TRUE(str_copys(&account, c.account) && str_copys(&domain, "old"));
    // The return value is 1 even when nothing was split, so it reports that the call worked and
    // not that a split took place.
    EXPECT_EQ(1, axo_client_split_account(&account, &domain)) << c.name;
    EXPECT_STREQ(c.account_after, account.s) << c.name;
    EXPECT_STREQ(c.domain_after, domain.s) << c.name;
    str_free(&account);
    str_free(&domain);
  }
  unsetenv("AXO_ACCOUNT_SPLIT_CHARS");
  // The program's own default applies when the variable is unset.
  axo_client_account_split_chars = "!";
  str account = {}, domain = {};
  // Holds both characters, so the result shows that "!" has replaced the default "@" and was not
  // added to it.
  ASSERT_TRUE(str_copys(&account, "a@b!c"));
  EXPECT_EQ(1, axo_client_split_account(&account, &domain));
  EXPECT_STREQ("a@b", account.s);
  EXPECT_STREQ("c", domain.s);
  str_free(&account);
  str_free(&domain);
  // The variable is global to the process, and later tests expect the default.
  axo_client_account_split_chars = "@";
}

TEST(V2Client, SigpipeDispositionComesBack) {
  TempDir dir;
  FakeModule m(dir, "m");
  m.respond(response2(0, required_facts()));
  // Set explicitly, so that the comparison at the end does not depend on what the test process
  // started with.
  signal(SIGPIPE, SIG_DFL);
  ASSERT_EQ(0, authenticate(m.path(), {}));
  // An ignored signal stays ignored across exec, so the module can report what the client had set
  // while starting it.
  EXPECT_EQ("ignored", m.seen("sigpipe"));
  struct sigaction now;
  // With a null new action, sigaction reads the disposition without changing it.
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(SIG_DFL, now.sa_handler);
}

}  // namespace
