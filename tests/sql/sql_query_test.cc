// Query templates: the quoted text form and the statement with placeholders and its values, from
// one table of templates.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "axo/module.h"
#include "axo/sql.h"

// The templates read the credential slots that the module library owns; this test is that library.
extern "C" {
// Storage shared by all the tests: the fixture fills two slots before each test and frees the
// whole array after it.
str axo_module_credentials[AXO_CRED_SLOTS];
}

namespace {

// Copies by length, so a NUL inside the value is kept. A failed assertion here leaves this helper,
// not the test that called it.
void set_credential(int number, const std::string& value) {
  ASSERT_TRUE(str_copyb(&axo_module_credentials[number], value.data(),
                        static_cast<uint32_t>(value.size())));
}

// Gives each test the same known credentials and environment, and wraps the library's results as
// C++ strings. The environment belongs to the process and outlives a test, so the names that must
// start out unset are cleared each time.
class SqlQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    set_credential(CRED_ACCOUNT, "joe");
    set_credential(CRED_DOMAIN, "example.org");
    setenv("AXO_TEST_TABLE", "users", 1);
    setenv("AXO_TEST_EMPTY", "", 1);
    unsetenv("AXO_TEST_UNSET");
    unsetenv("accountx");
    unsetenv("Account");
  }
  void TearDown() override {
    for (str& slot : axo_module_credentials) str_free(&slot);
    sql_statement_free(&statement_);
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The text is
  // copied by its length before the buffer is freed.
  std::string build(const char* tmpl) {
    str out = {};
    EXPECT_EQ(1, sql_query_build(tmpl, &out)) << tmpl;
    std::string s(out.s, out.len);
    str_free(&out);
    return s;
  }
  // Takes each value by its length, so that bytes after a NUL are compared too.
  std::vector<std::string> values() const {
    std::vector<std::string> v;
    for (uint32_t i = 0; i < statement_.count; ++i)
      v.emplace_back(statement_.values[i].s, statement_.values[i].len);
    return v;
  }
  // Starts zeroed and is handed to one call after another without being freed in between; TearDown
  // releases it once.
  sql_statement statement_ = {};
};

using Values = std::vector<std::string>;

TEST_F(SqlQuery, Forms) {
  // Shows that the longest possible name is taken: "$accountx" reads this variable and gives 'X',
  // not 'joe' followed by an x.
  setenv("accountx", "X", 1);
  // An unset variable and an empty one differ: the unset one vanishes with no placeholder and no
  // value, while the empty one gives '' or one placeholder with an empty value. Names are
  // case-sensitive, so "${Account}" is not the credential and, being unset, vanishes. A name
  // without braces ends at the first character that cannot belong to it, which is why ".x" stays
  // as text. "$$" and "${}" both stand for one "$".
  const struct {
    const char* tmpl;
    const char* quoted;    // sql_query_build
    const char* numbered;  // $1 placeholders
    const char* question;  // ? placeholders
    Values values;
  } cases[] = {
      {"SELECT 1", "SELECT 1", "SELECT 1", "SELECT 1", {}},
      {"", "", "", "", {}},
      {"$account", "'joe'", "$1", "?", {"joe"}},
      {"${account}", "'joe'", "$1", "?", {"joe"}},
      {"a=$account,d=$domain",
       "a='joe',d='example.org'",
       "a=$1,d=$2",
       "a=?,d=?",
       {"joe", "example.org"}},
      {"$account$account", "'joe''joe'", "$1$2", "??", {"joe", "joe"}},
      {"$$account", "$account", "$account", "$account", {}},
      {"${}", "$", "$", "$", {}},
      {"$-", "$-", "$-", "$-", {}},
      {"x$", "x$", "x$", "x$", {}},
      {"$ $", "$ $", "$ $", "$ $", {}},
      {"$accountx", "'X'", "$1", "?", {"X"}},
      {"${Account}", "", "", "", {}},
      {"FROM $AXO_TEST_TABLE", "FROM 'users'", "FROM $1", "FROM ?", {"users"}},
      {"[$AXO_TEST_UNSET]", "[]", "[]", "[]", {}},
      {"[${AXO_TEST_EMPTY}]", "['']", "[$1]", "[?]", {""}},
      {"${AXO_TEST_TABLE}x", "'users'x", "$1x", "?x", {"users"}},
      {"$AXO_TEST_TABLE.x", "'users'.x", "$1.x", "?.x", {"users"}},
      {"$\xc3\xa9", "$\xc3\xa9", "$\xc3\xa9", "$\xc3\xa9", {}},
      {"{$account}", "{'joe'}", "{$1}", "{?}", {"joe"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(1, sql_query_validate(c.tmpl)) << c.tmpl;
    EXPECT_EQ(c.quoted, build(c.tmpl)) << c.tmpl;
    ASSERT_EQ(1, sql_query_statement(c.tmpl, SQL_PLACEHOLDER_NUMBERED_DOLLAR, &statement_));
    EXPECT_EQ(c.numbered, std::string(statement_.text.s, statement_.text.len)) << c.tmpl;
    EXPECT_EQ(c.values, values()) << c.tmpl;
    ASSERT_EQ(1, sql_query_statement(c.tmpl, SQL_PLACEHOLDER_QUESTION, &statement_));
    EXPECT_EQ(c.question, std::string(statement_.text.s, statement_.text.len)) << c.tmpl;
    EXPECT_EQ(c.values, values()) << c.tmpl;
  }
}

// Goes up to 12 to cover numbers of two digits. The same name is used throughout, and each use
// still gets a number and a value of its own.
TEST_F(SqlQuery, NumberedQuestionMarks) {
  std::string tmpl;
  std::string want;
  for (int i = 1; i <= 12; ++i) {
    tmpl += "$account,";
    want += "?" + std::to_string(i) + ",";
  }
  ASSERT_EQ(1, sql_query_statement(tmpl.c_str(), SQL_PLACEHOLDER_NUMBERED_QUESTION, &statement_));
  // Compared as a C string, so this also needs the text to end with a NUL.
  EXPECT_EQ(want, statement_.text.s);
  EXPECT_EQ(12u, statement_.count);
}

// The quoted form escapes; the statement form carries the bytes as they are.
TEST_F(SqlQuery, Values) {
  // In the quoted form a quote and a backslash are doubled and a NUL becomes a backslash and a 0.
  // The injection therefore stays inside one literal: each of its quotes is doubled and none
  // closes the string.
  const struct {
    const char* name;
    std::string account;
    std::string quoted;
  } cases[] = {
      {"quote", "o'neil", "'o''neil'"},
      {"backslash", "a\\b", "'a\\\\b'"},
      {"NUL", std::string("a\0b", 3), "'a\\0b'"},
      {"injection", "x' OR '1'='1", "'x'' OR ''1''=''1'"},
      {"non-ASCII", "j\xc3\xb6rg\xff", "'j\xc3\xb6rg\xff'"},
      {"absent", "", "''"},
  };
  for (const auto& c : cases) {
    set_credential(CRED_ACCOUNT, c.account);
    EXPECT_EQ(c.quoted, build("$account")) << c.name;
    ASSERT_EQ(1, sql_query_statement("$account", SQL_PLACEHOLDER_NUMBERED_DOLLAR, &statement_));
    // The same bytes come back unescaped, because a value passed apart from the text needs no
    // quoting.
    EXPECT_EQ(Values{c.account}, values()) << c.name;
  }
  // A slot that never held storage is an absent credential too.
  str_free(&axo_module_credentials[CRED_DOMAIN]);
  // An absent credential still gives '' and one empty value, unlike an unset environment variable,
  // which leaves nothing behind.
  EXPECT_EQ("''", build("$domain"));
  ASSERT_EQ(1, sql_query_statement("$domain", SQL_PLACEHOLDER_QUESTION, &statement_));
  EXPECT_EQ(Values{""}, values());
  // Environment values are quoted the same way.
  setenv("AXO_TEST_TABLE", "it's", 1);
  EXPECT_EQ("'it''s'", build("$AXO_TEST_TABLE"));
}

// All three entry points have to refuse, so a template that passes validation at start-up is not
// refused later for its braces. In "${}${" the first pair is closed and the second is not; in "$$
// ${x" the escaped "$" must not hide the open brace after it.
TEST_F(SqlQuery, UnclosedBrace) {
  for (const char* tmpl : {"${account", "SELECT ${", "$$ ${x", "${}${"}) {
    EXPECT_EQ(0, sql_query_validate(tmpl)) << tmpl;
    str out = {};
    EXPECT_EQ(0, sql_query_build(tmpl, &out)) << tmpl;
    // Released after a refusal as well, whether or not any text was stored before the open brace
    // was met.
    str_free(&out);
    EXPECT_EQ(0, sql_query_statement(tmpl, SQL_PLACEHOLDER_QUESTION, &statement_)) << tmpl;
  }
  // "$${" is a literal "$" and a brace: nothing to close.
  EXPECT_EQ(1, sql_query_validate("$${"));
}

}  // namespace
