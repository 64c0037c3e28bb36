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
  const auto ask = [](const std::string& account, const std::string& password, bool with_query) {
    return run({.argv = {test_bin("c-sql-module")},
                .input = request2({{1, account}, {3, password}}),
                .set = with_query ? std::map<std::string, std::string>{{"C_SQL_QUERY",
                                                                         "SELECT $account"}}
                                  : std::map<std::string, std::string>{},
                .unset = {"C_SQL_QUERY"}});
  };
  auto outcome = ask("c-user", "c-pass", true);
  EXPECT_EQ(0, outcome.status) << outcome.err;
  auto r = parse2(outcome.out);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ((Items{{1, "c-user"}, {2, "7"}, {3, "8"}, {5, "/c"}}), r.facts);
  EXPECT_EQ(100, ask("c-user", "wrong", true).status);
  EXPECT_EQ(100, ask("nobody", "c-pass", true).status);
  EXPECT_EQ(6, ask("c-user", "c-pass", false).status);
}

}  // namespace
