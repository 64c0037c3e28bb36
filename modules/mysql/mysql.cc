// axo-mysql: accounts in MariaDB (or MySQL), reached through MariaDB Connector/C with the settings
// of the client option file AXO_MYSQL_OPTIONS ([client]: socket or host, user, password,
// database). The query and the post-query are prepared once per connection and run with the
// request's values bound as strings. A lost connection is opened again and the statement retried
// once. Process-wide state, one request at a time.
#include <errmsg.h>
#include <mysql.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "axo/module.h"
#include "axo/sql.h"
#include "modules/mysql/mysql_options.h"
#include "sql/sql-row.h"

extern "C" {
const char program[] = "axo-mysql";
const char sql_query_var[] = "AXO_MYSQL_QUERY";
const char sql_postq_var[] = "AXO_MYSQL_POSTQUERY";
const char sql_pwcmp_var[] = "AXO_MYSQL_PWCMP";
const int sql_placeholder_style = SQL_PLACEHOLDER_QUESTION;
}

namespace {

using axo::sql::Row;

const char* options_file;
MYSQL* conn;
Row row;
axo::sql::Reporter reporter;
bool lost;  // the connection broke during the last call

struct Prepared {
  str text;
  MYSQL_STMT* stmt = nullptr;
};
Prepared query_stmt, postq_stmt;

// Arrays for binding, grown to the largest statement seen and kept.
MYSQL_BIND* binds;
unsigned long* lengths;
my_bool* nulls;
uint32_t bind_size;
str column;  // one column's bytes as they are fetched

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

void disconnect() {
  for (Prepared* p : {&query_stmt, &postq_stmt}) {
    if (p->stmt != nullptr) mysql_stmt_close(p->stmt);
    p->stmt = nullptr;
  }
  if (conn != nullptr) mysql_close(conn);
  conn = nullptr;
}

[[nodiscard]] int connect() {
  conn = mysql_init(nullptr);
  if (conn == nullptr) return ERR_IO;
  // The option file's own character set, when it names one, wins over this default.
  mysql_optionsv(conn, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(conn, MYSQL_READ_DEFAULT_FILE, options_file);
  mysql_optionsv(conn, MYSQL_READ_DEFAULT_GROUP, "client");
  if (mysql_real_connect(conn, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0) == nullptr) {
    reporter.fail("unable to connect to the database", mysql_error(conn));
    disconnect();
    return ERR_IO;
  }
  return 0;
}

// The status of a failed call: ERR_IO when the server could not be reached or could not work
// (the connection, a shutdown, a lock, a read-only server), ERR_PERMANENT when the value cannot be
// held by what it is compared with, ERR_CONFIG when the server refused the statement.
[[nodiscard]] int status_of(unsigned error, const char* state, const char* message) {
  if (error >= CR_MIN_ERROR && error <= CR_MAX_ERROR) {
    lost = true;
    reporter.fail("the connection to the database was lost", message);
    return ERR_IO;
  }
  // A connection killed or shut down, a lock, a read-only server: another connection may do
  // better, so this one is dropped and the statement retried once on a new one.
  const bool temporary = strncmp(state, "08", 2) == 0 || strncmp(state, "40", 2) == 0 ||
                         strncmp(state, "70", 2) == 0 || error == 1205 /* lock wait timeout */ ||
                         error == 1290 /* read-only server */ || error == 1053 /* shutdown */;
  if (temporary) {
    lost = true;
    reporter.fail("the database failed", message);
    return ERR_IO;
  }
  if (strncmp(state, "22", 2) == 0) return ERR_PERMANENT;
  reporter.fail("the database refused the statement", message);
  return ERR_CONFIG;
}

[[nodiscard]] int stmt_status(MYSQL_STMT* stmt) {
  return status_of(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

// Connected and the statement prepared; 0, or the status of what failed.
[[nodiscard]] int ready(Prepared* p) {
  if (conn == nullptr) {
    const int status = connect();
    if (status != 0) return status;
  }
  if (p->stmt != nullptr) return 0;
  p->stmt = mysql_stmt_init(conn);
  if (p->stmt == nullptr) return ERR_IO;
  if (mysql_stmt_prepare(p->stmt, p->text.s, p->text.len) == 0) return 0;
  const int status = stmt_status(p->stmt);
  mysql_stmt_close(p->stmt);
  p->stmt = nullptr;
  // A statement refused is a statement refused, whatever the values.
  return status == ERR_PERMANENT ? ERR_CONFIG : status;
}

[[nodiscard]] int bind_values(MYSQL_STMT* stmt, const sql_statement* values) {
  if (mysql_stmt_param_count(stmt) != values->count) {
    reporter.fail("the database refused the statement",
                  "its placeholders are not those of the template");
    return ERR_CONFIG;
  }
  if (values->count == 0) return 0;
  if (!make_room(values->count)) return ERR_IO;
  for (uint32_t i = 0; i < values->count; ++i) {
    binds[i] = MYSQL_BIND{};
    lengths[i] = values->values[i].len;
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = const_cast<char*>(values->values[i].s);
    binds[i].buffer_length = values->values[i].len;
    binds[i].length = &lengths[i];
  }
  return mysql_stmt_bind_param(stmt, binds) == 0 ? 0 : stmt_status(stmt);
}

// The first row of the stored result, every column fetched in full as text.
[[nodiscard]] int fetch_first_row(MYSQL_STMT* stmt) {
  const unsigned columns = mysql_stmt_field_count(stmt);
  if (!make_room(columns)) return -ERR_IO;
  for (unsigned c = 0; c < columns; ++c) {
    binds[c] = MYSQL_BIND{};
    binds[c].buffer_type = MYSQL_TYPE_STRING;
    binds[c].length = &lengths[c];
    binds[c].is_null = &nulls[c];
  }
  if (mysql_stmt_bind_result(stmt, binds) != 0) return -stmt_status(stmt);
  const int rc = mysql_stmt_fetch(stmt);
  if (rc == MYSQL_NO_DATA) return 0;
  if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) return -stmt_status(stmt);
  for (unsigned c = 0; c < columns && c < static_cast<unsigned>(axo::sql::kColumns); ++c) {
    if (nulls[c]) continue;
    const unsigned long len = lengths[c];
    if (len >= UINT32_MAX || !str_alloc(&column, static_cast<uint32_t>(len))) return -ERR_IO;
    MYSQL_BIND one = {};
    unsigned long got = 0;
    one.buffer_type = MYSQL_TYPE_STRING;
    one.buffer = column.s;
    one.buffer_length = len + 1;
    one.length = &got;
    if (mysql_stmt_fetch_column(stmt, &one, c, 0) != 0) return -stmt_status(stmt);
    if (!row.set(static_cast<int>(c), column.s, len)) return -ERR_IO;
  }
  explicit_bzero(column.s, column.size);
  return 1;
}

// 1 with the first row copied (when `keep_row`), 0 without a row, or -status.
[[nodiscard]] int run_once(Prepared* p, const sql_statement* values, bool keep_row) {
  int status = ready(p);
  if (status != 0) return -status;
  MYSQL_STMT* stmt = p->stmt;
  status = bind_values(stmt, values);
  if (status != 0) return -status;
  if (mysql_stmt_execute(stmt) != 0) return -stmt_status(stmt);
  int result = 0;
  if (mysql_stmt_field_count(stmt) > 0) {
    // The whole result is taken in, so that rows after the first never block the connection.
    if (mysql_stmt_store_result(stmt) != 0)
      result = -stmt_status(stmt);
    else if (keep_row)
      result = fetch_first_row(stmt);
    mysql_stmt_free_result(stmt);
  }
  return result;
}

[[nodiscard]] int run(Prepared* p, const sql_statement* values, bool keep_row) {
  return axo::sql::run_retrying_once(
      lost, reporter, [&] { return run_once(p, values, keep_row); }, disconnect);
}

}  // namespace

extern "C" {

int sql_auth_init(const char* query, const char* postq) noexcept {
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
  if (!str_copys(&query_stmt.text, query) ||
      (postq != nullptr && !str_copys(&postq_stmt.text, postq))) {
    msg_error("out of memory", nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    return ERR_GENERAL;
  }
  // A server that cannot be reached yet is no reason not to start: requests answer ERR_IO until
  // it can be.
  if (ready(&query_stmt) == 0) reporter.ok();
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
  disconnect();
}

}  // extern "C"
