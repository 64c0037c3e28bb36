// The connection's life that libaxo-sql keeps for every back-end, driven through a scripted
// back-end table: what is retried, what drops the connection, what keeps it, and the row read.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <string>
#include <vector>

#include "axo/protocol.h"
#include "axo/sql.h"
#include "sql/sql-backend.h"

namespace {

// Cleared before each group of requests and compared as a whole, so an extra call, a missing one
// or a changed order fails the test.
std::vector<std::string> calls;  // what the back-end was asked, in order
// Each run takes its answer from the front, so the length of a script is also the number of runs
// expected.
std::deque<int> runs;            // what each run answers; SQL_ROW with the row below
int open_answer = SQL_DONE;
const char* const kRow[] = {"pw", "joe", nullptr, "7"};

int setup() { return 0; }
int open_db(int64_t) {
  calls.push_back("open");
  return open_answer;
}
// Statement 0 is the lookup query and 1 the post-query; the number goes into the log so that the
// two can be told apart.
int prepare(int which, const char*, int64_t) {
  calls.push_back("prepare " + std::to_string(which));
  return SQL_DONE;
}
// The deadline is an absolute time on the clock of sql_now_ms. Reading that clock again here can
// only give a later time than when the deadline was set, so now + 3000 is a sound upper limit.
int run(int which, const sql_statement*, int, int64_t deadline) {
  calls.push_back("run " + std::to_string(which));
  EXPECT_GT(deadline, sql_now_ms());
  EXPECT_LE(deadline, sql_now_ms() + 3000) << "AXO_SQL_TIMEOUT=3";
  if (runs.empty()) {
    ADD_FAILURE() << "a run nobody scripted";
    return SQL_LOST;
  }
  const int r = runs.front();
  runs.pop_front();
  return r;
}
// Null and out of range get the same answer, 0, with text and len left alone: column 2 is null and
// column 4 is past the end.
int column(int c, const char** text, size_t* len) {
  if (c >= 4 || kRow[c] == nullptr) return 0;
  *text = kRow[c];
  *len = strlen(kRow[c]);
  return 1;
}
void end(int) {}
void close_db() { calls.push_back("close"); }

}  // namespace

extern "C" {
const char program[] = "sql_backend_test";
const sql_backend sql_backend_calls = {
    SQL_PLACEHOLDER_QUESTION, 0, setup, open_db, prepare, run, column, end, close_db};
}

namespace {

const sql_statement kNoValues = {};

TEST(SqlBackend, ConnectionLife) {
  setenv("AXO_SQL_TIMEOUT", "3", 1);
  calls.clear();
  ASSERT_EQ(0, sql_auth_init("SELECT", "UPDATE"));
  EXPECT_EQ((std::vector<std::string>{"open", "prepare 0"}), calls);

  // The order of the cases matters, because each starts with the connection the one before left.
  // The first five find one open; the sixth ends with it closed, so the seventh and eighth log an
  // "open" first.
  const struct {
    const char* name;
    std::vector<int> runs;
    int query;  // what sql_auth_query answers
    std::vector<std::string> calls;
  } cases[] = {
      {"a row", {SQL_ROW}, 1, {"run 0"}},
      {"no row", {SQL_DONE}, 0, {"run 0"}},
      {"refused: the connection stays", {SQL_REFUSED}, -ERR_CONFIG, {"run 0"}},
      {"a value nothing can equal", {SQL_NO_MATCH}, -ERR_PERMANENT, {"run 0"}},
      {"an older connection lost: reopened, retried once",
       {SQL_LOST, SQL_ROW},
       1,
       {"run 0", "close", "open", "prepare 0", "run 0"}},
      {"lost again on the new connection: not retried twice",
       {SQL_LOST, SQL_LOST},
       -ERR_IO,
       {"run 0", "close", "open", "prepare 0", "run 0", "close"}},
      {"a connection of this request lost: no retry",
       {SQL_LOST},
       -ERR_IO,
       {"open", "prepare 0", "run 0", "close"}},
      {"time-out: dropped, no retry",
       {SQL_TIMEOUT},
       -ERR_IO,
       {"open", "prepare 0", "run 0", "close"}},
  };
  for (const auto& c : cases) {
    calls.clear();
    runs.assign(c.runs.begin(), c.runs.end());
    EXPECT_EQ(c.query, sql_auth_query(&kNoValues)) << c.name;
    EXPECT_EQ(c.calls, calls) << c.name;
    // An answer left over means that an expected retry never ran.
    EXPECT_TRUE(runs.empty()) << c.name;
  }

  // The row found, copied out; a post-query keeps it current.
  runs = {SQL_ROW, SQL_DONE};
  calls.clear();
  ASSERT_EQ(1, sql_auth_query(&kNoValues));
  EXPECT_EQ(0, sql_post_query(&kNoValues));
  // The post-query is prepared when first needed on a connection, which is why "prepare 1" comes
  // after "run 0".
  EXPECT_EQ((std::vector<std::string>{"open", "prepare 0", "run 0", "prepare 1", "run 1"}), calls);
  EXPECT_STREQ("pw", sql_get_field(0));
  EXPECT_STREQ("joe", sql_get_field(1));
  EXPECT_EQ(nullptr, sql_get_field(2));
  EXPECT_STREQ("7", sql_get_field(3));
  EXPECT_EQ(nullptr, sql_get_field(4));
  sql_forget_password();
  EXPECT_STREQ("", sql_get_field(0));

  // Errors are positive here but negative from sql_auth_query, whose positive answer 1 means a
  // row.
  runs = {SQL_NO_MATCH};
  EXPECT_EQ(ERR_PERMANENT, sql_post_query(&kNoValues));
  // A server that cannot be reached: 4, and the next request tries again.
  open_answer = SQL_LOST;
  calls.clear();
  // The refused post-query kept its connection, so stopping logs the one "close". After that each
  // query tries a single "open" and gets no further.
  sql_auth_stop();
  EXPECT_EQ(-ERR_IO, sql_auth_query(&kNoValues));
  EXPECT_EQ(-ERR_IO, sql_auth_query(&kNoValues));
  EXPECT_EQ((std::vector<std::string>{"close", "open", "open"}), calls);
  open_answer = SQL_DONE;
}

}  // namespace
