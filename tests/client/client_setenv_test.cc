// The environment that axo_client_setenv leaves for the next program.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/client/client_fixture.h"
#include "tests/client/v2client_fixture.h"

namespace {

using namespace axo::test;

// Tells an unset variable from an empty one.
std::string env(const char* name) {
  const char* value = getenv(name);
  return value == nullptr ? "(unset)" : value;
}

// Authenticates through a fake that answers status 0 with `facts`.
void accept_with(const TempDir& dir, const Facts& facts) {
  // A new name for each call, as the link of an earlier one may still be in the directory.
  FakeModule m(dir, "m" + std::to_string(rand()));
  m.respond(response2(0, facts));
  // A failed ASSERT leaves this helper only; the calling test goes on.
  ASSERT_EQ(0, authenticate(m.path(), {}));
}

TEST(ClientSetenv, ExportsTheFacts) {
  TempDir dir;
  // Old values, so that a variable the call fails to replace shows up as "inherited".
  for (const char* name : {"USER", "UID", "GID", "HOME", "MAIL", "MAILBOX", "MAILDIR", "GIDS"})
    setenv(name, "inherited", 1);
  setenv("NAME", "inherited", 1);
  setenv("SHELL", "inherited", 1);
  unsetenv("GROUP");
  unsetenv("DOMAIN");
  // The groups are scattered among the other facts and unsorted: GIDS must join them in the order
  // received, 100,0,500. The gid is 2^64 - 1, the largest that 64 bits hold, and must come out
  // unchanged.
  accept_with(dir, {{8, "100"},
                    {1, "alice"},
                    {2, "0"},
                    {3, "18446744073709551615"},
                    {5, "/home/alice"},
                    {6, "/bin/sh"},
                    {15, "/var/mail/alice"},
                    {8, "0"},
                    {8, "500"},
                    {14, "example.org"}});
  ASSERT_EQ(1, axo_client_setenv());
  const struct {
    const char* name;
    const char* value;
  } expected[] = {
      {"USER", "alice"},
      {"UID", "0"},
      {"GID", "18446744073709551615"},
      {"HOME", "/home/alice"},
      {"SHELL", "/bin/sh"},
      {"NAME", "inherited"},
      {"GROUP", "(unset)"},
      {"DOMAIN", "example.org"},
      {"MAIL", "/var/mail/alice"},
      {"MAILBOX", "/var/mail/alice"},
      {"MAILDIR", "/var/mail/alice"},
      {"GIDS", "100,0,500"},
  };
  for (const auto& e : expected) EXPECT_EQ(e.value, env(e.name)) << e.name;
}

// The required facts carry no groups, no mail path and no real name, so these variables keep what
// was inherited.
TEST(ClientSetenv, AbsentFactsLeaveVariablesAlone) {
  TempDir dir;
  for (const char* name : {"GIDS", "MAIL", "MAILBOX", "MAILDIR", "NAME"})
    setenv(name, "inherited", 1);
  accept_with(dir, required_facts());
  ASSERT_EQ(1, axo_client_setenv());
  for (const char* name : {"GIDS", "MAIL", "MAILBOX", "MAILDIR", "NAME"})
    EXPECT_EQ("inherited", env(name)) << name;
  // Shows that the call did export the facts that were present.
  EXPECT_EQ("1001", env("UID"));
}

TEST(ClientSetenv, GroupsWhereverTheCallerLeftTheWalk) {
  TempDir dir;
  Facts facts = required_facts();
  facts.insert(facts.end(), {{8, "7"}, {8, "8"}, {8, "9"}});
  accept_with(dir, facts);
  uint64_t gid;
  // Takes the first group, 7, and leaves the walk in the middle. An export that continued from
  // there would give 8,9.
  ASSERT_EQ(0, axo_client_fact_uint(FACT_SUPP_GROUPID, &gid));
  ASSERT_EQ(1, axo_client_setenv());
  EXPECT_EQ("7,8,9", env("GIDS"));
  // Without a fresh start this would return 8, or nothing after the last group.
  ASSERT_EQ(0, axo_client_fact_uint(FACT_SUPP_GROUPID, &gid));
  EXPECT_EQ(7u, gid) << "the caller's next walk starts at the first group";
}

TEST(ClientSetenv, UnreadableGroupFails) {
  TempDir dir;
  Facts facts = required_facts();
  facts.insert(facts.end(), {{8, "7"}, {8, "x"}});
  accept_with(dir, facts);
  // Unset first, so that a partial list such as "7" would be noticed.
  unsetenv("GIDS");
  // The second group is not a number; the call reports failure and leaves GIDS out altogether.
  EXPECT_EQ(0, axo_client_setenv());
  EXPECT_EQ("(unset)", env("GIDS"));
  EXPECT_EQ("alice", env("USER")) << "earlier variables stay set";
}

}  // namespace
