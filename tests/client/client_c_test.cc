// Programs written in C against the public client headers, run as a user would run them.
#include <gtest/gtest.h>

#include "tests/client/client_fixture.h"

namespace {

using namespace axo::test;

TEST(ClientFromC, BothLibraries) {
  TempDir dir;
  FakeModule v2(dir, "v2");
  Facts facts = required_facts();
  // Group 100 repeats the primary gid and is still printed: the program lists the groups as they
  // come, without dropping duplicates.
  facts.insert(facts.end(), {{8, "100"}, {8, "500"}});
  v2.respond(response2(0, facts));
  auto outcome = run({{test_bin("client-c-example"), v2.path(), "alice", "pw"}});
  EXPECT_EQ(0, outcome.status);
  EXPECT_EQ("alice 1001 100 /home/alice\ngroup 100\ngroup 500\n", outcome.out);
  // Type 1 with length 5, type 3 with length 2, then a closing 0.
  EXPECT_EQ(bytes({2, 0, 1, 5}) + "alice" + bytes({3, 2}) + "pw" + bytes({0}), v2.request());

  FakeModule v1(dir, "v1");
  v1.respond(response1(0, facts));
  outcome = run({{test_bin("client-c-v1-example"), v1.path(), "alice@example.org", "", "pw"}});
  EXPECT_EQ(0, outcome.status);
  EXPECT_EQ("alice 1001 100 /home/alice\ngroup 100\ngroup 500\n", outcome.out);
  // The length is explicit because of the embedded NULs: 1 + 6 + 12 + 3 + 1 = 23. The literal is
  // split since "\x01a" would read as one hex escape.
  EXPECT_EQ(std::string("\x01"
                        "alice\0example.org\0pw\0\0",
                        23),
            v1.request());

  // Replaces the earlier answer of the same fake.
  v2.respond(response2(100, {}));
  outcome = run({{test_bin("client-c-example"), v2.path(), "alice"}});
  EXPECT_EQ(100, outcome.status);
  EXPECT_EQ("status 100\n", outcome.out);
}

}  // namespace
