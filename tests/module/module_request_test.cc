// Request handling and the fact writer, in-process: this test program is the module, with
// callbacks that record their calls and answer what each test sets.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "axo/module.h"
#include "tests/support/testkit.h"
#include "tests/support/wire.h"

namespace {

// One letter for each callback run, in order: "LAR" is a full login, "LR" one without
// authentication. It grows across requests until configure() clears it.
std::string calls;
// What the three callbacks return; 0 lets the request go on to the next step.
int lookup_status, auth_status, results_status;
// Null means that the lookup callback writes no fact of its own.
const char* outofscope;
const char* shell;
// Number of group facts written after the fixed group 7, used to overfill a response.
int extra_groups;
// Copies, because the credential slots are emptied between requests. They change only when their
// callback runs, and configure() does not reset them.
std::string seen_password, seen_domain;

}  // namespace

extern "C" {
const char program[] = "module_test";
int axo_module_init(void) noexcept { return 0; }
int axo_module_lookup(void) noexcept {
  calls += "L";
  // Taken by length and not as a C string, so that a NUL inside the value would be kept.
  seen_domain.assign(axo_module_credentials[CRED_DOMAIN].s,
                     axo_module_credentials[CRED_DOMAIN].len);
  // Written during the lookup, so it stands ahead of the standard facts and stays in the response
  // when a later step or the lookup itself fails.
  if (outofscope != nullptr) axo_module_fact_str(FACT_OUTOFSCOPE, outofscope);
  return lookup_status;
}
int axo_module_authenticate(void) noexcept {
  calls += "A";
  seen_password.assign(axo_module_credentials[CRED_PASSWORD].s,
                       axo_module_credentials[CRED_PASSWORD].len);
  return auth_status;
}
// The axo_fact_* variables are only filled in here and reach the response after a successful
// return. The group facts are written at once, so they come first and remain even when
// results_status is a failure.
int axo_module_results(void) noexcept {
  calls += "R";
  axo_fact_username = "user";
  axo_fact_userid = 42;
  axo_fact_groupid = 7;
  axo_fact_realname = nullptr;
  axo_fact_directory = "/home/user";
  axo_fact_shell = shell;
  axo_fact_groupname = "staff";
  axo_fact_sys_username = nullptr;
  axo_fact_sys_directory = nullptr;
  axo_fact_domain = "example.org";
  axo_fact_mailbox = nullptr;
  axo_module_fact_uint(FACT_SUPP_GROUPID, 7);
  // Ten-digit numbers make each fact 12 bytes in both versions: number, length and digits in
  // version 2; number, digits and NUL in version 1.
  for (int i = 0; i < extra_groups; ++i) axo_module_fact_uint(FACT_SUPP_GROUPID, 2000000000u + i);
  return results_status;
}
void axo_module_stop(void) noexcept {}
}

namespace {

using axo::test::bytes;
using axo::test::Items;
using axo::test::parse1;
using axo::test::parse2;
using axo::test::request1;
using axo::test::request2;

// The callbacks' settings and records are globals shared by the whole program, so each test starts
// from a fresh configure(). A test that changes a setting does so after that call, which would
// otherwise reset it.
class RequestHandling : public ::testing::Test {
 protected:
  void SetUp() override { configure(nullptr); }
  // Keeps a secret set by one test from reaching later tests in the same process.
  void TearDown() override { unsetenv("AXO_LOOKUP_SECRET"); }

  // Starts the process over with AXO_LOOKUP_SECRET unset (null) or set to `secret`.
  static void configure(const char* secret) {
    if (secret == nullptr)
      unsetenv("AXO_LOOKUP_SECRET");
    else
      setenv("AXO_LOOKUP_SECRET", secret, 1);
    // Comes after the environment change so that the initialisation sees the new value.
    axo_module_init_request();
    calls.clear();
    lookup_status = auth_status = results_status = 0;
    outofscope = nullptr;
    shell = "/bin/sh";
    extra_groups = 0;
  }

  // Handles one request and returns the complete response bytes.
  static std::string handle(const std::string& request) {
    // The request must fit the input buffer. Bytes of an earlier, longer request stay behind it,
    // so the length set next is the only mark of where this one ends.
    memcpy(axo_module_inbuffer, request.data(), request.size());
    axo_module_inbuflen = static_cast<uint32_t>(request.size());
    const int status = axo_module_handle_request();
    // Completes the response with the status on failure as well as on success; the output length
    // is read only after this.
    axo_module_fact_end(static_cast<unsigned>(status));
    return std::string(reinterpret_cast<char*>(axo_module_outbuffer), axo_module_outbuflen);
  }
};

// Group 7 leads because the callback writes it directly. Facts whose variable is null, such as the
// real name, are absent.
const Items kStandardFacts = {{8, "7"},          {1, "user"},    {2, "42"},    {3, "7"},
                              {5, "/home/user"}, {6, "/bin/sh"}, {7, "staff"}, {14, "example.org"}};

TEST_F(RequestHandling, SuccessCarriesCallbackFactsThenStandardFactsInOrder) {
  const auto r = parse2(handle(request2({{1, "user"}, {3, "pw"}}, "rand")));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("rand", r.random);
  EXPECT_EQ(kStandardFacts, r.facts);
  EXPECT_EQ("LAR", calls);
}

// The first NUL closes the text of the last fact and the second ends the list.
TEST_F(RequestHandling, ProtocolOneResponseEndsInTwoNuls) {
  const std::string out = handle(request1({"user", "", "pw"}));
  EXPECT_EQ(std::string("\0\0", 2), out.substr(out.size() - 2));
  const auto r = parse1(out);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(kStandardFacts, r.facts);
  EXPECT_EQ("pw", seen_password);
}

// The calls column shows how far each request got: a wrong or missing secret is refused before the
// lookup runs. The prefix "s3c" checks that the whole secret must match, not just the bytes that
// were sent.
TEST_F(RequestHandling, LookupModeTable) {
  const struct {
    const char* name;
    const char* secret;  // AXO_LOOKUP_SECRET, null for unset
    Items items;
    int status;
    std::string calls;
  } cases[] = {
      {"unset: authenticates", nullptr, {{1, "u"}, {3, "pw"}}, 0, "LAR"},
      {"unset: a secret item is ignored", nullptr, {{1, "u"}, {4, "s"}, {3, "pw"}}, 0, "LAR"},
      {"empty: no secret needed, no authentication", "", {{1, "u"}}, 0, "LR"},
      {"set: right secret", "s3cret", {{1, "u"}, {4, "s3cret"}}, 0, "LR"},
      {"set: wrong secret", "s3cret", {{1, "u"}, {4, "s3creT"}}, ERR_NO_CREDENTIAL, ""},
      {"set: secret prefix", "s3cret", {{1, "u"}, {4, "s3c"}}, ERR_NO_CREDENTIAL, ""},
      {"set: no secret", "s3cret", {{1, "u"}, {3, "pw"}}, ERR_NO_CREDENTIAL, ""},
  };
  for (const auto& c : cases) {
    configure(c.secret);
    const auto r = parse2(handle(request2(c.items)));
    ASSERT_TRUE(r.ok) << c.name;
    EXPECT_EQ(c.status, r.status) << c.name;
    EXPECT_EQ(c.calls, calls) << c.name;
  }
}

// The same bytes are sent twice: with a secret configured the third string is compared with it,
// otherwise it reaches the authentication callback as the password.
TEST_F(RequestHandling, ProtocolOneThirdStringIsTheSecretInLookupMode) {
  configure("s3cret");
  EXPECT_EQ(0, parse1(handle(request1({"u", "", "s3cret"}))).status);
  EXPECT_EQ("LR", calls);
  configure(nullptr);
  EXPECT_EQ(0, parse1(handle(request1({"u", "", "s3cret"}))).status);
  EXPECT_EQ("s3cret", seen_password);
}

TEST_F(RequestHandling, FailuresKeepCallbackFactsOnly) {
  lookup_status = ERR_PERMANENT;
  outofscope = "1";
  auto r = parse2(handle(request2({{1, "u"}})));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(ERR_PERMANENT, r.status);
  EXPECT_EQ((Items{{16, "1"}}), r.facts);
  EXPECT_EQ("L", calls);

  configure(nullptr);
  auth_status = ERR_PERMANENT;
  r = parse2(handle(request2({{1, "u"}})));
  EXPECT_EQ(ERR_PERMANENT, r.status);
  EXPECT_TRUE(r.facts.empty());
  EXPECT_EQ("LA", calls);

  // The results callback has already written group 7 when it fails, so that fact stays while the
  // standard ones are not added.
  configure(nullptr);
  results_status = ERR_IO | ERR_FATAL;  // the flag never travels
  r = parse2(handle(request2({{1, "u"}})));
  EXPECT_EQ(ERR_IO, r.status);
  EXPECT_EQ((Items{{8, "7"}}), r.facts);
}

TEST_F(RequestHandling, MalformedRequestRunsNoCallback) {
  for (const std::string& req : {std::string(), bytes({2, 0}), bytes({2, 9, 0}), bytes({7, 0, 0}),
                                 bytes({1, 'a', 0, 'd', 0, 'p', 0, 'x', 0, 0})}) {
    // The cast keeps a status byte of 128 or more from being read as negative where char is
    // signed.
    const std::string out = handle(req);
    EXPECT_EQ(ERR_BAD_CLIENT_DATA, static_cast<unsigned char>(out[0]));
    EXPECT_EQ(0, out.back());
  }
  // Checked once after the loop, since the record adds up over all five requests.
  EXPECT_EQ("", calls);
}

// The second request has no domain, so anything seen there would be left over from the first.
// Callbacks may read an absent slot without a null check.
TEST_F(RequestHandling, SlotsAreEmptiedBetweenRequests) {
  handle(request2({{1, "u"}, {2, "example.org"}}));
  EXPECT_EQ("example.org", seen_domain);
  handle(request2({{1, "u"}}));
  EXPECT_EQ("", seen_domain);
  EXPECT_EQ(0u, axo_module_credentials[CRED_DOMAIN].len);
  ASSERT_NE(nullptr, axo_module_credentials[CRED_DOMAIN].s);  // an absent slot is an empty text
  EXPECT_STREQ("", axo_module_credentials[CRED_DOMAIN].s);
}

TEST_F(RequestHandling, ShellNullLeavesFactOutEmptyShellIsSent) {
  shell = nullptr;
  auto r = parse2(handle(request2({{1, "u"}})));
  for (const auto& [number, value] : r.facts) EXPECT_NE(FACT_SHELL, number);
  shell = "";
  r = parse2(handle(request2({{1, "u"}})));
  EXPECT_NE(r.facts.end(),
            std::find(r.facts.begin(), r.facts.end(), std::pair<int, std::string>{6, ""}));
}

TEST_F(RequestHandling, ManyGroupsMakeWayForTheStandardFacts) {
  extra_groups = 60;  // 60 facts of 12 bytes: more than a response holds beside the rest
  // Version 2 spends 10 bytes on status, random count and random bytes, 3 on group 7, 54 on the
  // other standard facts and 1 on the end. That leaves 444 of 512 bytes, room for at most 37 of
  // the 60 extra groups.
  for (const std::string& req :
       {request2({{1, "user"}}, "12345678"), request1({"user", "", "pw"})}) {
    const std::string out = handle(req);
    ASSERT_LE(out.size(), 512u);
    const auto r = req[0] == 2 ? parse2(out) : parse1(out);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(0, r.status);
    // The groups that stay are the first ones, in order; every standard fact is there.
    Items groups, rest;
    for (const auto& fact : r.facts)
      (fact.first == FACT_SUPP_GROUPID ? groups : rest).push_back(fact);
    // More than 10 shows that the groups were not dropped wholesale; fewer than 61, the 60 extra
    // ones and group 7, shows that some had to go.
    ASSERT_GT(groups.size(), 10u);
    ASSERT_LT(groups.size(), 61u);
    EXPECT_EQ((std::pair<int, std::string>{8, "7"}), groups[0]);
    EXPECT_EQ((std::pair<int, std::string>{8, "2000000000"}), groups[1]);
    EXPECT_EQ(Items(kStandardFacts.begin() + 1, kStandardFacts.end()), rest);
  }
}

// The writer on its own: the response never exceeds 512 bytes, and what does not fit is left
// out whole, so the response stays well-formed.
TEST(FactWriter, OversizedFactsAreLeftOutAndTheResponseStaysWellFormed) {
  // With 255 random bytes a version 2 response starts with 257 bytes, so one 202-byte fact fits
  // and a second does not. Version 1 starts with 1 byte and takes two. The short user id must
  // still get in after the larger facts were left out.
  for (int version : {1, 2}) {
    const std::string req =
        version == 2 ? request2({}, std::string(255, 'r')) : request1({"a", ""});
    memcpy(axo_module_inbuffer, req.data(), req.size());
    axo_module_inbuflen = static_cast<uint32_t>(req.size());
    // Reads the version and random bytes from the input buffer, so the request has to be in place
    // first. No request handling or callback is involved here.
    axo_module_fact_start();
    const std::string big(200, 'x');
    for (int i = 0; i < 5; ++i) axo_module_fact_str(FACT_SUPP_GROUPID, big.c_str());
    axo_module_fact_str(FACT_REALNAME, std::string(300, 'y').c_str());  // over 255: not in v2
    axo_module_fact_uint(FACT_USERID, 5);
    axo_module_fact_end(0);
    ASSERT_LE(axo_module_outbuflen, 512u) << version;
    const std::string out(reinterpret_cast<char*>(axo_module_outbuffer), axo_module_outbuflen);
    const auto r = version == 2 ? parse2(out) : parse1(out);
    ASSERT_TRUE(r.ok) << version;
    ASSERT_FALSE(r.facts.empty());
    EXPECT_EQ((std::pair<int, std::string>{2, "5"}), r.facts.back()) << version;
    for (const auto& [number, value] : r.facts) EXPECT_NE(FACT_REALNAME, number) << version;
  }
}

// In the last case the request claims 9 random bytes but holds one, and the response echoes a
// count of 1 with that byte. The writer has to cope with this because malformed requests are
// answered too.
TEST(FactWriter, ExactBytes) {
  const struct {
    const char* name;
    std::string request;
    std::string response;
  } cases[] = {
      {"v2", bytes({2, 2, 'a', 'b', 0}),
       bytes({100, 2, 'a', 'b', 1, 1, 'u', 2, 3, '1', '2', '3', 0})},
      {"v1", bytes({1, 'u', 0, 0, 0}), bytes({100, 1, 'u', 0, 2, '1', '2', '3', 0, 0})},
      {"v2 random count past end", bytes({2, 9, 'a'}),
       bytes({100, 1, 'a', 1, 1, 'u', 2, 3, '1', '2', '3', 0})},
  };
  for (const auto& c : cases) {
    memcpy(axo_module_inbuffer, c.request.data(), c.request.size());
    axo_module_inbuflen = static_cast<uint32_t>(c.request.size());
    axo_module_fact_start();
    axo_module_fact_str(FACT_USERNAME, "u");
    axo_module_fact_uint(FACT_USERID, 123);
    // The fatal flag is removed by the writer itself: the first byte of each response is 100, the
    // plain status.
    axo_module_fact_end(ERR_PERMANENT | ERR_FATAL);
    EXPECT_EQ(c.response,
              std::string(reinterpret_cast<char*>(axo_module_outbuffer), axo_module_outbuflen))
        << c.name;
  }
}

}  // namespace
