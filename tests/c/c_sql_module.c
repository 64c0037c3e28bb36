/* A SQL module written in C against the public headers, as a back-end for a new database is: its
   "database" is one row in memory, found when the statement's one value is "c-user", and the
   program links the shared SQL and module libraries. It calls none of the SQL library's
   functions (only the module library calls into it), so a link that drops unused libraries must
   still keep it. */
#include <string.h>

#include "axo/module.h"
#include "axo/sql.h"

const char program[] = "c-sql-module";
const char sql_query_var[] = "C_SQL_QUERY";
const char sql_postq_var[] = "C_SQL_POSTQUERY";
const char sql_pwcmp_var[] = "C_SQL_PWCMP";

static const char *const row[] = {"c-pass", "c-user", "7", "8", "/c"};
static int found;

static int setup(void) { return 0; }
static int open_db(int64_t deadline) {
  (void)deadline;
  return SQL_DONE;
}
static int prepare(int which, const char *text, int64_t deadline) {
  (void)which;
  (void)deadline;
  return strchr(text, '?') != NULL ? SQL_DONE : SQL_REFUSED;
}
static int run(int which, const sql_statement *statement, int want_row, int64_t deadline) {
  (void)which;
  (void)deadline;
  found = want_row && statement->count == 1 && statement->values[0].len == 6 &&
          memcmp(statement->values[0].s, "c-user", 6) == 0;
  return found ? SQL_ROW : SQL_DONE;
}
static int column(int n, const char **text, size_t *len) {
  if (!found || n < 0 || n >= (int)(sizeof row / sizeof row[0])) return 0;
  *text = row[n];
  *len = strlen(row[n]);
  return 1;
}
static void end(int which) { (void)which; }
static void close_db(void) { found = 0; }

const sql_backend sql_backend_calls = {
    SQL_PLACEHOLDER_QUESTION, 0, setup, open_db, prepare, run, column, end, close_db};
