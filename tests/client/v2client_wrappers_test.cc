// axo_client_authenticate_password: the credentials it sends for account, domain, password and
// the split flag.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/client/client_fixture.h"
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

}  // namespace
