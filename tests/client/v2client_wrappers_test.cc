// axo_client_authenticate_password and axo_client_lookup: the credentials they send for account,
// domain, password and the split flag, and a password check that no lookup secret can skip.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/client/client_fixture.h"
#include "tests/client/lookup_mode_fixture.h"
#include "tests/client/v2client_fixture.h"

namespace {

using namespace axo::test;

std::string item(int number, const std::string& value) {
  return std::string(1, static_cast<char>(number)) + static_cast<char>(value.size()) + value;
}

TEST(V2ClientWrappers, CredentialsSent) {
  const struct {
    const char* name;
    const char* account;
    const char* domain;
    const char* password;
    int split;
    std::string items;
  } cases[] = {
      {"split off the account", "user@example.org", nullptr, "pw", 1,
       item(1, "user") + item(2, "example.org") + item(3, "pw")},
      {"no split", "user@example.org", nullptr, "pw", 0,
       item(1, "user@example.org") + item(3, "pw")},
      {"empty domain is none", "user", "", "pw", 1, item(1, "user") + item(3, "pw")},
      {"account's domain replaces the given one", "user@a.org", "b.org", "pw", 1,
       item(1, "user") + item(2, "a.org") + item(3, "pw")},
      {"given domain without a split character", "user", "b.org", "pw", 1,
       item(1, "user") + item(2, "b.org") + item(3, "pw")},
      {"given domain, no split", "user@a.org", "b.org", "pw", 0,
       item(1, "user@a.org") + item(2, "b.org") + item(3, "pw")},
      {"empty password is not sent", "user", "b.org", "", 1, item(1, "user") + item(2, "b.org")},
      {"no password", "user@", nullptr, nullptr, 1, item(1, "user")},
  };
  TempDir dir;
  FakeModule m(dir, "m");
  m.respond(response2(100, {{16, "0"}}));
  unsetenv("AXO_LOOKUP_SECRET");
  for (const auto& c : cases) {
    EXPECT_EQ(100, axo_client_authenticate_password(m.path().c_str(), c.account, c.domain,
                                                    c.password, c.split))
        << c.name;
    EXPECT_EQ(bytes({2, 0}) + c.items + bytes({0}), m.request()) << c.name;
  }
}

TEST(V2ClientWrappers, PassesTheStatusOn) {
  TempDir dir;
  FakeModule m(dir, "m");
  m.respond(response2(0, required_facts()));
  EXPECT_EQ(0, axo_client_authenticate_password(m.path().c_str(), "alice", nullptr, "pw", 1));
  EXPECT_STREQ("alice", axo_fact_username);
  EXPECT_EQ(ERR_IO,
            axo_client_authenticate_password((dir / "missing").c_str(), "alice", nullptr, "pw", 1));
}

// A service that also does lookups has AXO_LOOKUP_SECRET set. A password it asks to check is
// checked all the same, on every transport: no secret goes with it, and a command-mode module
// starts without the variable; a socket module in lookup mode cannot answer it.
TEST(V2ClientWrappers, PasswordNeverAnsweredInLookupMode) {
  LookupModeModules modules;
  for (const auto& t : modules.transports()) {
    const char* module = t.module.c_str();
    EXPECT_EQ(t.wrong_password,
              axo_client_authenticate_password(module, "alice", nullptr, "wrong", 0))
        << t.name;
    EXPECT_EQ(t.right_password,
              axo_client_authenticate_password(module, "alice", nullptr, kRightPassword, 0))
        << t.name;
    // No password at all is no lookup either.
    EXPECT_EQ(ERR_NO_CREDENTIAL, axo_client_authenticate_password(module, "alice", nullptr, "", 0))
        << t.name;
    // The lookup call keeps the generic rule: the secret goes along and the account is found.
    EXPECT_EQ(0, axo_client_lookup(module, "alice", nullptr, 0)) << t.name;
    EXPECT_STREQ("alice", axo_fact_username) << t.name;
  }
  // An empty secret, which makes a module check nothing at all, is kept from the module too.
  setenv("AXO_LOOKUP_SECRET", "", 1);
  EXPECT_EQ(ERR_PERMANENT, axo_client_authenticate_password(bin("axo-pwfile").c_str(), "alice",
                                                            nullptr, "wrong", 0));
}

// A name no request can carry matches no account: a refusal, not a failure to check, and no
// module is asked. The lookup call keeps the generic status.
TEST(V2ClientWrappers, NameTooLongIsARefusal) {
  TempDir dir;
  FakeModule m(dir, "m");
  m.respond(response2(0, required_facts()));
  const std::string long_name(256, 'a'), long_domain = "a@" + std::string(256, 'd');
  for (const std::string& account : {long_name, long_domain}) {
    EXPECT_EQ(ERR_PERMANENT,
              axo_client_authenticate_password(m.path().c_str(), account.c_str(), nullptr, "pw", 1))
        << account.size();
    EXPECT_EQ(ERR_GENERAL, axo_client_lookup(m.path().c_str(), account.c_str(), nullptr, 1))
        << account.size();
  }
  EXPECT_EQ(ERR_PERMANENT, axo_client_authenticate_password(m.path().c_str(), "alice",
                                                            long_name.c_str(), "pw", 1));
  EXPECT_FALSE(m.called());
}

}  // namespace
