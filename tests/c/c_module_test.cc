// The module contract from C: a module compiled as C and linked with libaxo-module answers.
#include <gtest/gtest.h>

#include "tests/support/testkit.h"
#include "tests/support/wire.h"

namespace {

using axo::test::test_bin;
using axo::test::Items;
using axo::test::parse2;
using axo::test::request2;
using axo::test::run;

TEST(CModule, Answers) {
  auto outcome =
      run({{test_bin("c-module")}, request2({{1, "c-user"}, {2, "example.org"}, {3, "c-pass"}})});
  EXPECT_EQ(0, outcome.status);
  auto r = parse2(outcome.out);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ((Items{{8, "9"}, {1, "c-user"}, {2, "7"}, {3, "8"}, {5, "/c"}, {14, "example.org"}}),
            r.facts);

  outcome = run({{test_bin("c-module")}, request2({{1, "c-user"}, {3, "wrong"}})});
  EXPECT_EQ(100, outcome.status);
}

// A back-end written in C over the shared SQL library: the row it finds answers with its facts,
// a wrong password is refused by the library's comparison, an account without a row is unknown,
// and a program without its query template stops with the configuration status.
TEST(CModule, SqlBackEnd) {
  const std::map<std::string, std::string> env = {{"C_SQL_QUERY", "SELECT * WHERE a = $account"}};
  auto outcome = run({.argv = {test_bin("c-sql-module")},
                      .input = request2({{1, "c-user"}, {3, "c-pass"}}),
                      .set = env});
  EXPECT_EQ(0, outcome.status) << outcome.err;
  auto r = parse2(outcome.out);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ((Items{{1, "c-user"}, {2, "7"}, {3, "8"}, {5, "/c"}}), r.facts);

  outcome = run({.argv = {test_bin("c-sql-module")},
                 .input = request2({{1, "c-user"}, {3, "wrong"}}),
                 .set = env});
  EXPECT_EQ(100, outcome.status) << outcome.err;
  outcome = run({.argv = {test_bin("c-sql-module")},
                 .input = request2({{1, "nobody"}, {3, "c-pass"}}),
                 .set = env});
  EXPECT_EQ(100, outcome.status) << outcome.err;
  outcome = run({.argv = {test_bin("c-sql-module")},
                 .input = request2({{1, "c-user"}, {3, "c-pass"}}),
                 .unset = {"C_SQL_QUERY"}});
  EXPECT_EQ(6, outcome.status) << outcome.err;
}

}  // namespace
