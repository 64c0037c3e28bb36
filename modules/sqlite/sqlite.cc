// axo-sqlite: accounts in a SQLite database file, AXO_SQLITE_DATABASE, opened read-write and never
// created. The query and the post-query are prepared once per opening of the file and run with
// the request's values bound. A file that fails to be read is closed and opened again, and the
// statement retried once. Process-wide state, one request at a time.
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "axo/module.h"
#include "axo/sql.h"
#include "sql/sql-row.h"

extern "C" {
const char program[] = "axo-sqlite";
const char sql_query_var[] = "AXO_SQLITE_QUERY";
const char sql_postq_var[] = "AXO_SQLITE_POSTQUERY";
const char sql_pwcmp_var[] = "AXO_SQLITE_PWCMP";
const int sql_placeholder_style = SQL_PLACEHOLDER_NUMBERED_QUESTION;
}

namespace {

using axo::sql::Row;

// How long a statement waits for another process's write to end before it answers ERR_IO.
constexpr int kBusyMs = 2000;

const char* path;
sqlite3* db;
Row row;
axo::sql::Reporter reporter;
bool busy;  // the last failure was another process holding the file: no reason to reopen it

// One of the two statements: its text and, while the file is open, its prepared form.
struct Prepared {
  str text;
  sqlite3_stmt* stmt = nullptr;
};
Prepared query_stmt, postq_stmt;

// The status of a failed call: the database refused the statement (ERR_CONFIG), or the file could
// not be read or written (ERR_IO).
int status_of(int rc) {
  switch (rc & 0xff) {
    case SQLITE_ERROR:
    case SQLITE_RANGE:
    case SQLITE_MISMATCH:
    case SQLITE_CONSTRAINT:
    case SQLITE_AUTH:
    case SQLITE_TOOBIG:
      return ERR_CONFIG;
    default:
      return ERR_IO;
  }
}

void close_db() {
  for (Prepared* p : {&query_stmt, &postq_stmt}) {
    sqlite3_finalize(p->stmt);
    p->stmt = nullptr;
  }
  sqlite3_close_v2(db);
  db = nullptr;
}

[[nodiscard]] int open_db() {
  const int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    reporter.fail(path, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    close_db();
    return ERR_IO;
  }
  sqlite3_busy_timeout(db, kBusyMs);
  return 0;
}

// The file open and the statement prepared; 0, or the status of what failed.
[[nodiscard]] int ready(Prepared* p) {
  if (db == nullptr) {
    const int status = open_db();
    if (status != 0) return status;
  }
  if (p->stmt != nullptr) return 0;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db, p->text.s, -1, SQLITE_PREPARE_PERSISTENT, &p->stmt, &tail);
  if (rc != SQLITE_OK) {
    const int status = status_of(rc);
    reporter.fail(status == ERR_CONFIG ? "the database refused the statement" : path,
                  sqlite3_errmsg(db));
    if (status == ERR_IO) close_db();
    return status;
  }
  while (tail != nullptr && (*tail == ' ' || *tail == '\t' || *tail == '\n' || *tail == ';'))
    ++tail;
  if (p->stmt == nullptr || (tail != nullptr && *tail != 0)) {
    reporter.fail("the database refused the statement", "it must be exactly one statement");
    sqlite3_finalize(p->stmt);
    p->stmt = nullptr;
    return ERR_CONFIG;
  }
  return 0;
}

[[nodiscard]] int copy_row(sqlite3_stmt* stmt) {
  const int columns = sqlite3_column_count(stmt);
  for (int c = 0; c < axo::sql::kColumns && c < columns; ++c) {
    if (sqlite3_column_type(stmt, c) == SQLITE_NULL) continue;
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
    if (text == nullptr || !row.set(c, text, static_cast<size_t>(sqlite3_column_bytes(stmt, c))))
      return ERR_IO;
  }
  return 0;
}

// Runs a prepared statement once: 1 with the first row copied (when `keep_row`), 0 without a row,
// or -status.
[[nodiscard]] int run_once(Prepared* p, const sql_statement* values, bool keep_row) {
  int status = ready(p);
  if (status != 0) return -status;
  sqlite3_stmt* stmt = p->stmt;
  int rc = SQLITE_OK;
  for (uint32_t i = 0; i < values->count && rc == SQLITE_OK; ++i)
    rc = sqlite3_bind_text(stmt, static_cast<int>(i + 1), values->values[i].s,
                           static_cast<int>(values->values[i].len), SQLITE_STATIC);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (!keep_row) {
      // The rows a post-query may return are of no use; its work is done when it is done.
      while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
    }
  }
  int result;
  if (rc == SQLITE_ROW) {
    status = copy_row(stmt);
    result = status == 0 ? 1 : -status;
  } else if (rc == SQLITE_DONE) {
    result = 0;
  } else {
    busy = (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
    status = status_of(rc);
    reporter.fail(status == ERR_CONFIG ? "the database refused the statement" : path,
                  sqlite3_errmsg(db));
    result = -status;
  }
  // Reset at once: a statement left running would hold the file's read lock between requests.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (result == -ERR_IO && !busy) close_db();
  return result;
}

// Runs the statement; when the file could not be read, opens it again and runs it once more.
[[nodiscard]] int run(Prepared* p, const sql_statement* values, bool keep_row) {
  busy = false;
  int r = run_once(p, values, keep_row);
  if (r == -ERR_IO && !busy) r = run_once(p, values, keep_row);
  if (r >= 0) reporter.ok();
  return r;
}

}  // namespace

extern "C" {

int sql_auth_init(const char* query, const char* postq) noexcept {
  path = getenv("AXO_SQLITE_DATABASE");
  if (path == nullptr || path[0] == 0) {
    msg_error("AXO_SQLITE_DATABASE is not set", nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    return ERR_CONFIG;
  }
  if (!str_copys(&query_stmt.text, query) ||
      (postq != nullptr && !str_copys(&postq_stmt.text, postq))) {
    msg_error("out of memory", nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    return ERR_GENERAL;
  }
  // A file that cannot be opened as a database is a setting to mend, not a passing failure:
  // reading its schema, which preparing the query does, tells a database from any other file.
  // A query that the database refuses is answered ERR_CONFIG request by request, so that a table
  // made later is found without a restart.
  if (open_db() != 0 || ready(&query_stmt) == ERR_IO) {
    close_db();
    return ERR_CONFIG;
  }
  return 0;
}

int sql_auth_query(const sql_statement* query) noexcept {
  row.clear();
  return run(&query_stmt, query, true);
}

const char* sql_get_field(int column) noexcept { return row.get(column); }

void sql_forget_password(void) noexcept { row.forget_password(); }

int sql_post_query(const sql_statement* postq) noexcept {
  const int r = run(&postq_stmt, postq, false);
  return r < 0 ? -r : 0;
}

void sql_auth_stop(void) noexcept {
  row.clear();
  close_db();
}

}  // extern "C"
