// The answer cache in-process: this test program is the module, with callbacks that record their
// calls, so a test sees whether an answer came from the module or from the cache. The cache's
// clock is the test's own.
#include "module/module_cache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "axo/module.h"
#include "tests/support/wire.h"

namespace {

std::string calls;
std::string password = "pw";  // the account's password, as the "database" holds it now
int fail_once = 0;            // a status the next lookup returns instead of its answer
int extra_groups = 0;
bool hangup_in_lookup = false;
int64_t now = 0;

int64_t test_clock() { return now; }

std::string slot(int number) {
  return std::string(axo_module_credentials[number].s, axo_module_credentials[number].len);
}

}  // namespace

extern "C" {
const char program[] = "module_cache_test";
int axo_module_init(void) noexcept { return 0; }
// "user" exists (and any account but "nobody"); "nobody" is unknown, and says it is in scope.
int axo_module_lookup(void) noexcept {
  calls += "L";
  if (hangup_in_lookup) raise(SIGHUP);
  if (fail_once != 0) {
    const int status = fail_once;
    fail_once = 0;
    return status;
  }
  if (slot(CRED_ACCOUNT) == "nobody") {
    axo_module_fact_uint(FACT_OUTOFSCOPE, 0);
    return ERR_PERMANENT;
  }
  axo_module_fact_str(FACT_REALNAME + 100, "a fact of the lookup's own");
  return 0;
}
int axo_module_authenticate(void) noexcept {
  calls += "A";
  if (axo_module_credentials[CRED_PASSWORD].len == 0) return ERR_NO_CREDENTIAL;
  return slot(CRED_PASSWORD) == password ? 0 : ERR_PERMANENT;
}
int axo_module_results(void) noexcept {
  calls += "R";
  // Every kind of fact: each text fact, both numbers, repeated groups.
  static std::string name;
  name = slot(CRED_ACCOUNT);
  axo_fact_username = name.c_str();
  axo_fact_userid = 1001;
  axo_fact_groupid = 100;
  axo_fact_realname = "A. User";
  axo_fact_directory = "/home/user";
  axo_fact_shell = "/bin/sh";
  axo_fact_groupname = "users";
  axo_fact_sys_username = "vmail";
  axo_fact_sys_directory = "/var/vmail";
  axo_fact_domain = axo_module_credentials[CRED_DOMAIN].len != 0 ? "example.org" : nullptr;
  axo_fact_mailbox = "/var/vmail/user/Maildir/";
  axo_module_fact_uint(FACT_SUPP_GROUPID, 100);
  for (int i = 0; i < extra_groups; ++i) axo_module_fact_uint(FACT_SUPP_GROUPID, 2000000000u + i);
  axo_module_fact_str(FACT_SUPP_GROUPID, "");  // an empty value is a value too
  return 0;
}
void axo_module_stop(void) noexcept {}
}

namespace {

using axo::module::CacheSettings;
using axo::test::Items;
using axo::test::parse1;
using axo::test::parse2;
using axo::test::request1;
using axo::test::request2;

class Cache : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("AXO_LOOKUP_SECRET");
    axo_module_init_request();
    axo::module::cache_set_clock(test_clock);
    now = 1000000;
    password = "pw";
    fail_once = extra_groups = 0;
    hangup_in_lookup = false;
  }
  void TearDown() override {
    ASSERT_TRUE(axo::module::cache_configure(CacheSettings{}));  // off
    axo::module::cache_set_clock(nullptr);
    unsetenv("AXO_LOOKUP_SECRET");
    for (const char* v : {"AXO_CACHE_TTL", "AXO_CACHE_NEGATIVE_TTL", "AXO_CACHE_SIZE"}) unsetenv(v);
  }

  static void cache_on(uint32_t ttl, uint32_t negative_ttl = 0, uint32_t size = 100) {
    ASSERT_TRUE(axo::module::cache_configure(CacheSettings{ttl, negative_ttl, size}));
  }

  // Handles one request; the complete response bytes. calls holds the callbacks that ran.
  static std::string handle(const std::string& request) {
    calls.clear();
    memcpy(axo_module_inbuffer, request.data(), request.size());
    axo_module_inbuflen = static_cast<uint32_t>(request.size());
    const int status = axo_module_handle_request();
    axo_module_fact_end(static_cast<unsigned>(status));
    return std::string(reinterpret_cast<char*>(axo_module_outbuffer), axo_module_outbuflen);
  }

  static int status_of(const std::string& request) {
    return static_cast<unsigned char>(handle(request)[0]);
  }

  static std::string login(const std::string& account, const std::string& pw) {
    return request2({{CRED_ACCOUNT, account}, {CRED_PASSWORD, pw}});
  }
};

// Each group is one set of credentials in several requests: the first is answered by the module
// and kept, the others come from the cache, and every one must be what the module itself sends
// for that very request.
TEST_F(Cache, CachedAnswersAreTheModulesBytes) {
  const std::string r1 = "\x01", r8 = "12345678", r255(255, '\xA5');
  const struct {
    const char* name;
    const char* lookup_secret;  // null: authenticating
    int extra_groups;
    std::vector<std::string> requests;
  } groups[] = {
      {"success, random bytes of several lengths and protocol 1",
       nullptr,
       0,
       {login("user", "pw"), request2({{1, "user"}, {3, "pw"}}, r1),
        request2({{1, "user"}, {3, "pw"}}, r8), request2({{1, "user"}, {3, "pw"}}, r255),
        request1({"user", "", "pw"}), request2({{1, "user"}, {3, "pw"}}, "87654321")}},
      {"with a domain",
       nullptr,
       0,
       {request1({"user", "example.org", "pw"}),
        request2({{1, "user"}, {2, "example.org"}, {3, "pw"}}, r8)}},
      {"refusal with a fact",
       nullptr,
       0,
       {login("nobody", "pw"), request2({{1, "nobody"}, {3, "pw"}}, r8),
        request1({"nobody", "", "pw"})}},
      {"wrong password",
       nullptr,
       0,
       {login("user", "bad"), request1({"user", "", "bad"}),
        request2({{1, "user"}, {3, "bad"}}, r255)}},
      // More groups than any response holds: what is left out depends on the request's own room.
      {"facts that do not all fit",
       nullptr,
       60,
       {login("user", "pw"), request2({{1, "user"}, {3, "pw"}}, r255), request1({"user", "", "pw"}),
        request2({{1, "user"}, {3, "pw"}}, r8)}},
      {"lookup mode",
       "s3cret",
       0,
       {request2({{1, "user"}, {4, "s3cret"}}), request1({"user", "", "s3cret"}),
        request2({{1, "user"}, {4, "s3cret"}}, r255)}},
  };
  for (const auto& g : groups) {
    if (g.lookup_secret != nullptr)
      setenv("AXO_LOOKUP_SECRET", g.lookup_secret, 1);
    else
      unsetenv("AXO_LOOKUP_SECRET");
    axo_module_init_request();
    extra_groups = g.extra_groups;

    ASSERT_TRUE(axo::module::cache_configure(CacheSettings{}));
    std::vector<std::string> expected;
    for (const std::string& r : g.requests) expected.push_back(handle(r));

    cache_on(60, 60);
    for (size_t i = 0; i < g.requests.size(); ++i) {
      EXPECT_EQ(expected[i], handle(g.requests[i])) << g.name << ", request " << i;
      EXPECT_EQ(i == 0, !calls.empty()) << g.name << ", request " << i;
    }
    const auto& r = expected[0];
    EXPECT_TRUE((g.requests[0][0] == 1 ? parse1(r) : parse2(r)).ok) << g.name;
  }
}

TEST_F(Cache, AWrongPasswordNeverStandsForTheRightOne) {
  cache_on(60, 60);
  EXPECT_EQ(ERR_PERMANENT, status_of(login("user", "bad")));
  EXPECT_EQ(0, status_of(login("user", "pw")));  // after a cached refusal
  EXPECT_EQ("LAR", calls);
  EXPECT_EQ(0, status_of(login("user", "pw")));
  EXPECT_EQ("", calls);
  EXPECT_EQ(ERR_PERMANENT, status_of(login("user", "bad")));  // after a cached success
  EXPECT_EQ(ERR_PERMANENT, status_of(login("user", "pw ")));
  EXPECT_EQ("LA", calls);
  // Slots are keyed apart: the same bytes in another slot, or split otherwise, are another key.
  EXPECT_EQ(ERR_NO_CREDENTIAL, status_of(request2({{1, "user"}, {4, "pw"}})));
  EXPECT_EQ(ERR_PERMANENT, status_of(request2({{1, "use"}, {3, "rpw"}})));
  EXPECT_EQ(0, status_of(request2({{1, "user"}, {3, "pw"}, {9, "skipped"}})));
  EXPECT_EQ("", calls);
}

TEST_F(Cache, LookupModeAndAuthenticationAreKeptApart) {
  cache_on(60, 60);
  EXPECT_EQ(ERR_PERMANENT, status_of(login("user", "bad")));
  setenv("AXO_LOOKUP_SECRET", "", 1);
  axo_module_init_request();
  EXPECT_EQ(0, status_of(login("user", "bad")));
  EXPECT_EQ("LR", calls);
  unsetenv("AXO_LOOKUP_SECRET");
  axo_module_init_request();
  EXPECT_EQ(ERR_PERMANENT, status_of(login("user", "bad")));
  EXPECT_EQ("", calls);
}

TEST_F(Cache, OnlySuccessAndRefusalAreKept) {
  cache_on(60, 60);
  // A module that fails once, then answers: the failure goes to the module again.
  for (int failure : {ERR_IO, ERR_NO_CREDENTIAL, ERR_CONFIG, ERR_GENERAL, ERR_FATAL,
                      ERR_PERMANENT | ERR_FATAL, ERR_IO | ERR_FATAL}) {
    axo::module::cache_flush();
    fail_once = failure;
    EXPECT_EQ(failure & 0xFF, status_of(login("user", "pw"))) << failure;
    EXPECT_EQ(0, status_of(login("user", "pw"))) << failure;
    EXPECT_EQ("LAR", calls) << failure;
    EXPECT_EQ(0, status_of(login("user", "pw"))) << failure;
    EXPECT_EQ("", calls) << failure;
  }
  // A request without a password: 7 from the module each time.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ERR_NO_CREDENTIAL, status_of(request2({{1, "user"}})));
    EXPECT_EQ("LA", calls);
  }
}

TEST_F(Cache, RefusalsAreKeptOnlyWithANegativeTtl) {
  cache_on(60);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ERR_PERMANENT, status_of(login("user", "bad")));
    EXPECT_EQ("LA", calls);
  }
}

TEST_F(Cache, EntriesExpireEachByItsOwnTtl) {
  cache_on(10, 5);
  EXPECT_EQ(0, status_of(login("user", "pw")));
  EXPECT_EQ(ERR_PERMANENT, status_of(login("user", "bad")));
  now += 4999;
  EXPECT_EQ(ERR_PERMANENT, status_of(login("user", "bad")));
  EXPECT_EQ("", calls);
  now += 1;
  EXPECT_EQ(ERR_PERMANENT, status_of(login("user", "bad")));
  EXPECT_EQ("LA", calls);
  now += 4999;
  EXPECT_EQ(0, status_of(login("user", "pw")));
  EXPECT_EQ("", calls);
  now += 1;
  EXPECT_EQ(0, status_of(login("user", "pw")));
  EXPECT_EQ("LAR", calls);
}

TEST_F(Cache, APasswordChangeIsSeenAfterTheTtl) {
  cache_on(60, 60);
  EXPECT_EQ(0, status_of(login("user", "pw")));
  EXPECT_EQ(ERR_PERMANENT, status_of(login("user", "new")));
  password = "new";
  // Within the time to live both answers stand, as kept.
  now += 59999;
  EXPECT_EQ(0, status_of(login("user", "pw")));
  EXPECT_EQ(ERR_PERMANENT, status_of(login("user", "new")));
  now += 1;
  EXPECT_EQ(ERR_PERMANENT, status_of(login("user", "pw")));
  EXPECT_EQ(0, status_of(login("user", "new")));
}

TEST_F(Cache, TheOldestEntriesGoFirst) {
  cache_on(60, 60, 3);
  for (const char* account : {"a", "b", "c", "d"}) {
    EXPECT_EQ(0, status_of(login(account, "pw")));
    EXPECT_LE(axo::module::cache_stats().entries, 3u);
  }
  for (const char* account : {"d", "c", "b"}) {
    EXPECT_EQ(0, status_of(login(account, "pw")));
    EXPECT_EQ("", calls) << account;
  }
  EXPECT_EQ(0, status_of(login("a", "pw")));
  EXPECT_EQ("LAR", calls);
  EXPECT_EQ(3u, axo::module::cache_stats().entries);
  // "a" took the place of "b", the oldest then; "b" takes that of "c", and "c" that of "d".
  for (const char* account : {"b", "c"}) {
    EXPECT_EQ(0, status_of(login(account, "pw")));
    EXPECT_EQ("LAR", calls) << account;
  }
  EXPECT_EQ(0, status_of(login("a", "pw")));
  EXPECT_EQ("", calls);
}

TEST_F(Cache, SighupEmptiesTheCache) {
  setenv("AXO_CACHE_TTL", "60", 1);
  axo::module::cache_start();
  EXPECT_EQ(0, status_of(login("user", "pw")));
  EXPECT_EQ(0, status_of(login("user", "pw")));
  EXPECT_EQ("", calls);
  raise(SIGHUP);
  EXPECT_EQ(0, status_of(login("user", "pw")));
  EXPECT_EQ("LAR", calls);
  EXPECT_EQ(0, status_of(login("user", "pw")));
  EXPECT_EQ("", calls);
  // An answer being worked out when the signal comes is not kept: it may predate the change.
  hangup_in_lookup = true;
  EXPECT_EQ(0, status_of(login("other", "pw")));
  hangup_in_lookup = false;
  EXPECT_EQ(0, status_of(login("other", "pw")));
  EXPECT_EQ("LAR", calls);
  EXPECT_EQ(1u, axo::module::cache_stats().entries);
  signal(SIGHUP, SIG_DFL);
}

TEST_F(Cache, ThePasswordIsNowhereInTheCache) {
  cache_on(60, 60);
  const std::string secret_pw = "Kq7-unusual-password", secret_bad = "Zr4-unusual-wrong";
  password = secret_pw;
  const std::string secret_key = "Mw2-unusual-secret";
  EXPECT_EQ(0, status_of(login("user", secret_pw)));
  EXPECT_EQ(ERR_PERMANENT, status_of(login("user", secret_bad)));
  EXPECT_EQ(0, status_of(login("user", secret_pw)));
  EXPECT_EQ(ERR_PERMANENT, status_of(request2({{1, "user"}, {3, "x"}, {4, secret_key}})));
  std::string storage;
  axo::module::cache_visit_storage(
      [](const void* data, size_t len, void* arg) {
        static_cast<std::string*>(arg)->append(static_cast<const char*>(data), len);
      },
      &storage);
  EXPECT_GT(storage.size(), 1000u);
  for (const std::string& s : {secret_pw, secret_bad, secret_key})
    EXPECT_EQ(std::string::npos, storage.find(s.substr(0, 8))) << s;
  EXPECT_NE(std::string::npos, storage.find("/var/vmail/user/Maildir/"));  // facts are there
}

TEST_F(Cache, Settings) {
  const struct {
    const char *ttl, *negative, *size;
    bool valid;
    uint32_t want_ttl, want_negative, want_size;
  } cases[] = {
      {nullptr, nullptr, nullptr, true, 0, 0, 10000},
      {"300", nullptr, nullptr, true, 300, 0, 10000},
      {"300", "30", "5", true, 300, 30, 5},
      {"0", "0", "1", true, 0, 0, 1},
      {"2147483647", nullptr, "1000000", true, 2147483647, 0, 1000000},
      {"2147483648", nullptr, nullptr, false},
      {"", nullptr, nullptr, false},
      {"-1", nullptr, nullptr, false},
      {"+5", nullptr, nullptr, false},
      {" 5", nullptr, nullptr, false},
      {"5s", nullptr, nullptr, false},
      {"99999999999999999999", nullptr, nullptr, false},
      {"60", "x", nullptr, false},
      {"60", nullptr, "0", false},
      {"60", nullptr, "1000001", false},
      {"60", nullptr, "", false},
  };
  for (const auto& c : cases) {
    CacheSettings s{7, 7, 7};
    const char* error = axo::module::cache_settings(c.ttl, c.negative, c.size, &s);
    const std::string name = std::string(c.ttl ? c.ttl : "-") + "/" +
                             (c.negative ? c.negative : "-") + "/" + (c.size ? c.size : "-");
    EXPECT_EQ(c.valid, error == nullptr) << name;
    if (c.valid) {
      EXPECT_EQ(c.want_ttl, s.ttl) << name;
      EXPECT_EQ(c.want_negative, s.negative_ttl) << name;
      EXPECT_EQ(c.want_size, s.size) << name;
    } else {
      EXPECT_EQ(7u, s.ttl) << name;
    }
  }
}

TEST_F(Cache, OffByDefault) {
  axo::module::cache_start();  // nothing set
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(0, status_of(login("user", "pw")));
    EXPECT_EQ("LAR", calls);
  }
  EXPECT_EQ(0u, axo::module::cache_stats().hits + axo::module::cache_stats().misses);
}

}  // namespace
