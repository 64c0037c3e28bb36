// axo-sqlite: accounts in a SQLite database file, AXO_SQLITE_DATABASE, opened read-write and never
// created. The back-end half of libaxo-sql: open, prepare, run, read a column, close. Another
// process's lock is waited for until the statement's deadline (SQLite's busy timeout), then the
// request answers 4. Process-wide state, one request at a time.
#include <sqlite3.h>
#include <stdlib.h>

#include "axo/module.h"
#include "axo/sql.h"

extern "C" {
const char program[] = "axo-sqlite";
const char sql_query_var[] = "AXO_SQLITE_QUERY";
const char sql_postq_var[] = "AXO_SQLITE_POSTQUERY";
const char sql_pwcmp_var[] = "AXO_SQLITE_PWCMP";
}

namespace {

const char* path;
sqlite3* db;
sqlite3_stmt* stmts[2];  // the query and the post-query, prepared while the file is open
sqlite3_stmt* current;   // the statement whose row is read

// The outcome of a failed call: the database refused the statement, another process held the
// file until the deadline, or the file could not be read or written.
int failure(int rc) {
  switch (rc & 0xff) {
    case SQLITE_ERROR:
    case SQLITE_RANGE:
    case SQLITE_MISMATCH:
    case SQLITE_CONSTRAINT:
    case SQLITE_AUTH:
    case SQLITE_TOOBIG:
      sql_report("the database refused the statement", sqlite3_errmsg(db));
      return SQL_REFUSED;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return SQL_TIMEOUT;
    default:
      sql_report(path, sqlite3_errmsg(db));
      return SQL_LOST;
  }
}

// The busy handler waits for another process's lock as long as the statement has time left.
void wait_until(int64_t deadline) {
  const int64_t left = deadline - sql_now_ms();
  sqlite3_busy_timeout(db, left <= 0 ? 1 : left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left));
}

int setup() {
  path = getenv("AXO_SQLITE_DATABASE");
  if (path == nullptr || path[0] == 0) {
    msg_error("AXO_SQLITE_DATABASE is not set", nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    return ERR_CONFIG;
  }
  return 0;
}

void close_db() {
  for (sqlite3_stmt*& s : stmts) {
    sqlite3_finalize(s);
    s = nullptr;
  }
  sqlite3_close_v2(db);
  db = nullptr;
}

int open_db(int64_t) {
  const int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    sql_report(path, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    close_db();
    return SQL_LOST;
  }
  return SQL_DONE;
}

int prepare(int which, const char* text, int64_t deadline) {
  wait_until(deadline);
  const char* tail = nullptr;
  sqlite3_stmt*& stmt = stmts[which];
  const int rc = sqlite3_prepare_v3(db, text, -1, SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return failure(rc);
  while (tail != nullptr && (*tail == ' ' || *tail == '\t' || *tail == '\n' || *tail == ';'))
    ++tail;
  if (stmt == nullptr || (tail != nullptr && *tail != 0)) {
    sql_report("the database refused the statement", "it must be exactly one statement");
    sqlite3_finalize(stmt);
    stmt = nullptr;
    return SQL_REFUSED;
  }
  return SQL_DONE;
}

int run(int which, const sql_statement* values, int want_row, int64_t deadline) {
  sqlite3_stmt* stmt = current = stmts[which];
  int rc = SQLITE_OK;
  for (uint32_t i = 0; i < values->count && rc == SQLITE_OK; ++i)
    rc = sqlite3_bind_text(stmt, static_cast<int>(i + 1), values->values[i].s,
                           static_cast<int>(values->values[i].len), SQLITE_STATIC);
  if (rc != SQLITE_OK) return failure(rc);
  wait_until(deadline);
  rc = sqlite3_step(stmt);
  // The rows a post-query may return are of no use; its work is done when it is done.
  if (!want_row)
    while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) return SQL_ROW;
  if (rc == SQLITE_DONE) return SQL_DONE;
  return failure(rc);
}

int column(int c, const char** text, size_t* len) {
  if (c >= sqlite3_column_count(current) || sqlite3_column_type(current, c) == SQLITE_NULL)
    return 0;
  *text = reinterpret_cast<const char*>(sqlite3_column_text(current, c));
  if (*text == nullptr) return SQL_LOST;  // no memory for the text
  *len = static_cast<size_t>(sqlite3_column_bytes(current, c));
  return 1;
}

// Reset at once: a statement left running would hold the file's read lock between requests.
void end(int) {
  if (current == nullptr) return;
  sqlite3_reset(current);
  sqlite3_clear_bindings(current);
  current = nullptr;
}

}  // namespace

extern "C" const sql_backend sql_backend_calls = {
    SQL_PLACEHOLDER_NUMBERED_QUESTION, 1, setup, open_db, prepare, run, column, end, close_db};
