// axo-mysql: accounts in MariaDB (or MySQL), reached through MariaDB Connector/C with the settings
// of the client option file AXO_MYSQL_OPTIONS ([client]: socket or host, user, password,
// database). The back-end half of libaxo-sql: open, prepare, run, read a column, close. The
// connector waits at most the time a statement gets for connecting and for each read and write.
// Process-wide state, one request at a time.
#include <errmsg.h>
#include <mysql.h>
#include <stdlib.h>
#include <string.h>

#include "axo/module.h"
#include "axo/sql.h"
#include "modules/mysql/mysql_options.h"

extern "C" {
const char program[] = "axo-mysql";
const char sql_query_var[] = "AXO_MYSQL_QUERY";
const char sql_postq_var[] = "AXO_MYSQL_POSTQUERY";
const char sql_pwcmp_var[] = "AXO_MYSQL_PWCMP";
}

namespace {

const char* options_file;
MYSQL* conn;
MYSQL_STMT* stmts[2];  // the query and the post-query, prepared on the open connection
MYSQL_STMT* current;   // the statement whose row is read
unsigned current_columns;
bool stored;           // the current statement's result is taken in and must be let go
int64_t deadline_now;  // the deadline of the call running, for telling a time-out from a loss

// Arrays for binding, grown to the largest statement seen and kept.
MYSQL_BIND* binds;
unsigned long* lengths;
my_bool* nulls;
uint32_t bind_size;
str column_text;  // one column's bytes as they are fetched

[[nodiscard]] bool make_room(uint32_t n) {
  if (n <= bind_size) return true;
  void* b = realloc(binds, n * sizeof *binds);
  if (b != nullptr) binds = static_cast<MYSQL_BIND*>(b);
  void* l = realloc(lengths, n * sizeof *lengths);
  if (l != nullptr) lengths = static_cast<unsigned long*>(l);
  void* z = realloc(nulls, n * sizeof *nulls);
  if (z != nullptr) nulls = static_cast<my_bool*>(z);
  if (b == nullptr || l == nullptr || z == nullptr) return false;
  bind_size = n;
  return true;
}

// The outcome of a failed call: the connection or the server could not work (a connection
// killed or shut down, a lock, a read-only server: another connection may do better), the time
// ran out, a value that what it is compared with cannot hold, or the statement refused.
[[nodiscard]] int failure(unsigned error, const char* state, const char* message) {
  if (error >= CR_MIN_ERROR && error <= CR_MAX_ERROR) {
    // The connector gives up a read or write after its time-out as a connection lost.
    if (sql_now_ms() >= deadline_now) return SQL_TIMEOUT;
    sql_report("the connection to the database was lost", message);
    return SQL_LOST;
  }
  const bool temporary = strncmp(state, "08", 2) == 0 || strncmp(state, "40", 2) == 0 ||
                         strncmp(state, "70", 2) == 0 || error == 1205 /* lock wait timeout */ ||
                         error == 1290 /* read-only server */ || error == 1053 /* shutdown */;
  if (temporary) {
    sql_report("the database failed", message);
    return SQL_LOST;
  }
  if (strncmp(state, "22", 2) == 0) return SQL_NO_MATCH;
  sql_report("the database refused the statement", message);
  return SQL_REFUSED;
}

[[nodiscard]] int stmt_failure(MYSQL_STMT* stmt) {
  return failure(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

int setup() {
  options_file = getenv("AXO_MYSQL_OPTIONS");
  if (options_file == nullptr || options_file[0] == 0) {
    msg_error("AXO_MYSQL_OPTIONS is not set", nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    return ERR_CONFIG;
  }
  // The connector reads the file only when it connects, and then takes what it can: the file is
  // checked here, so that a mistake in it stops the start.
  str content = {};
  if (!ibuf_openreadclose(options_file, &content)) {
    msg_error("unable to read ", options_file, nullptr, nullptr, nullptr, nullptr, 1);
    return ERR_CONFIG;
  }
  const axo::mysql::OptionsCheck check =
      axo::mysql::check_options(std::string_view(content.s, content.len));
  explicit_bzero(content.s, content.len);  // it holds the database password
  str_free(&content);
  if (!check.ok) {
    char line[21];
    line[fmt_udec(line, check.line)] = 0;
    msg_error(options_file, check.line > 0 ? ":" : nullptr, check.line > 0 ? line : nullptr, ": ",
              check.why, nullptr, 0);
    return ERR_CONFIG;
  }
  return 0;
}

void close_conn() {
  for (MYSQL_STMT*& s : stmts) {
    if (s != nullptr) mysql_stmt_close(s);
    s = nullptr;
  }
  if (conn != nullptr) mysql_close(conn);
  conn = nullptr;
}

// Whole seconds, at least one, from now to `deadline`; `all` for the time a statement gets.
unsigned seconds_left(int64_t deadline, bool all) {
  const int64_t ms = all ? sql_timeout_ms() : deadline - sql_now_ms();
  return ms <= 1000 ? 1 : static_cast<unsigned>((ms + 999) / 1000);
}

int open_conn(int64_t deadline) {
  deadline_now = deadline;
  conn = mysql_init(nullptr);
  if (conn == nullptr) return SQL_LOST;
  // The option file's own character set, when it names one, wins over this default. The
  // time-outs are the connection's for its life: each read and write of a later statement gets
  // the whole time a statement gets.
  const unsigned connect_s = seconds_left(deadline, false);
  const unsigned io_s = seconds_left(deadline, true);
  mysql_optionsv(conn, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(conn, MYSQL_READ_DEFAULT_FILE, options_file);
  mysql_optionsv(conn, MYSQL_READ_DEFAULT_GROUP, "client");
  mysql_optionsv(conn, MYSQL_OPT_CONNECT_TIMEOUT, &connect_s);
  mysql_optionsv(conn, MYSQL_OPT_READ_TIMEOUT, &io_s);
  mysql_optionsv(conn, MYSQL_OPT_WRITE_TIMEOUT, &io_s);
  if (mysql_real_connect(conn, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0) == nullptr) {
    sql_report("unable to connect to the database", mysql_error(conn));
    close_conn();
    return SQL_LOST;
  }
  return SQL_DONE;
}

int prepare(int which, const char* text, int64_t deadline) {
  deadline_now = deadline;
  MYSQL_STMT*& stmt = stmts[which];
  stmt = mysql_stmt_init(conn);
  if (stmt == nullptr) return SQL_LOST;
  if (mysql_stmt_prepare(stmt, text, strlen(text)) == 0) return SQL_DONE;
  const int r = stmt_failure(stmt);
  mysql_stmt_close(stmt);
  stmt = nullptr;
  // A statement refused is a statement refused, whatever the values.
  return r == SQL_NO_MATCH ? SQL_REFUSED : r;
}

[[nodiscard]] int bind_values(MYSQL_STMT* stmt, const sql_statement* values) {
  if (mysql_stmt_param_count(stmt) != values->count) {
    sql_report("the database refused the statement",
               "its placeholders are not those of the template");
    return SQL_REFUSED;
  }
  if (values->count == 0) return SQL_DONE;
  if (!make_room(values->count)) return SQL_LOST;
  for (uint32_t i = 0; i < values->count; ++i) {
    binds[i] = MYSQL_BIND{};
    lengths[i] = values->values[i].len;
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = const_cast<char*>(values->values[i].s);
    binds[i].buffer_length = values->values[i].len;
    binds[i].length = &lengths[i];
  }
  return mysql_stmt_bind_param(stmt, binds) == 0 ? SQL_DONE : stmt_failure(stmt);
}

// The first row of the stored result, its lengths and nulls known; the bytes are fetched column
// by column.
[[nodiscard]] int fetch_first_row(MYSQL_STMT* stmt) {
  const unsigned columns = mysql_stmt_field_count(stmt);
  if (!make_room(columns)) return SQL_LOST;
  for (unsigned c = 0; c < columns; ++c) {
    binds[c] = MYSQL_BIND{};
    binds[c].buffer_type = MYSQL_TYPE_STRING;
    binds[c].length = &lengths[c];
    binds[c].is_null = &nulls[c];
  }
  if (mysql_stmt_bind_result(stmt, binds) != 0) return stmt_failure(stmt);
  const int rc = mysql_stmt_fetch(stmt);
  if (rc == MYSQL_NO_DATA) return SQL_DONE;
  if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) return stmt_failure(stmt);
  current_columns = columns;
  return SQL_ROW;
}

int run(int which, const sql_statement* values, int want_row, int64_t deadline) {
  deadline_now = deadline;
  MYSQL_STMT* stmt = current = stmts[which];
  current_columns = 0;
  int r = bind_values(stmt, values);
  if (r != SQL_DONE) return r;
  if (mysql_stmt_execute(stmt) != 0) return stmt_failure(stmt);
  if (mysql_stmt_field_count(stmt) == 0) return SQL_DONE;
  // The whole result is taken in, so that rows after the first never block the connection.
  stored = true;
  if (mysql_stmt_store_result(stmt) != 0) return stmt_failure(stmt);
  return want_row ? fetch_first_row(stmt) : SQL_DONE;
}

int column(int c, const char** text, size_t* len) {
  if (static_cast<unsigned>(c) >= current_columns || nulls[c]) return 0;
  const unsigned long n = lengths[c];
  if (n >= UINT32_MAX || !str_alloc(&column_text, static_cast<uint32_t>(n))) return SQL_LOST;
  MYSQL_BIND one = {};
  unsigned long got = 0;
  one.buffer_type = MYSQL_TYPE_STRING;
  one.buffer = column_text.s;
  one.buffer_length = n + 1;
  one.length = &got;
  if (mysql_stmt_fetch_column(current, &one, static_cast<unsigned>(c), 0) != 0)
    return stmt_failure(current);
  *text = column_text.s;
  *len = n;
  return 1;
}

void end(int) {
  if (stored) mysql_stmt_free_result(current);
  stored = false;
  current = nullptr;
  current_columns = 0;
  // The last column fetched may be the stored password.
  if (column_text.s != nullptr) explicit_bzero(column_text.s, column_text.size);
}

}  // namespace

extern "C" const sql_backend sql_backend_calls = {
    SQL_PLACEHOLDER_QUESTION, 0, setup, open_conn, prepare, run, column, end, close_conn};
