// axo-pgsql: accounts in PostgreSQL, reached through libpq with the connection string of
// AXO_PGSQL_CONNINFO (unset: libpq's environment and defaults; several hosts and
// target_session_attrs as libpq offers them). The query and the post-query are prepared once per
// connection and run with the request's values as text parameters. A lost connection is opened
// again and the statement retried once. Process-wide state, one request at a time.
#include <libpq-fe.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "axo/module.h"
#include "axo/sql.h"
#include "sql/sql-row.h"

extern "C" {
const char program[] = "axo-pgsql";
const char sql_query_var[] = "AXO_PGSQL_QUERY";
const char sql_postq_var[] = "AXO_PGSQL_POSTQUERY";
const char sql_pwcmp_var[] = "AXO_PGSQL_PWCMP";
const int sql_placeholder_style = SQL_PLACEHOLDER_NUMBERED_DOLLAR;
}

namespace {

using axo::sql::Row;

const char* conninfo = "";
PGconn* conn;
Row row;
axo::sql::Reporter reporter;
bool lost;  // the connection broke during the last call

struct Prepared {
  const char* name;
  str text;
  bool prepared = false;
};
Prepared query_stmt = {"axo_query", {}};
Prepared postq_stmt = {"axo_postquery", {}};

// The parameters of one run, NUL-terminated texts as libpq takes them.
const char** params;
uint32_t params_size;

void disconnect() {
  PQfinish(conn);
  conn = nullptr;
  for (Prepared* p : {&query_stmt, &postq_stmt}) p->prepared = false;
}

[[nodiscard]] int connect() {
  conn = PQconnectdb(conninfo);
  if (conn == nullptr) return ERR_IO;
  // Notices (a post-query's, say) are no failures and would be lines of their own on standard
  // error: they are dropped.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  if (PQstatus(conn) != CONNECTION_OK) {
    reporter.fail("unable to connect to the database", axo::sql::one_line(PQerrorMessage(conn)));
    disconnect();
    return ERR_IO;
  }
  return 0;
}

// The status of a result that is not a success: ERR_IO when the database could not be reached
// or was unable to work (its connection, resources, shutdown, a conflict), ERR_PERMANENT when
// the value cannot be held by what it is compared with (no account can match it), ERR_CONFIG when
// the database refused the statement.
[[nodiscard]] int status_of(const PGresult* res) {
  if (PQstatus(conn) == CONNECTION_BAD) {
    lost = true;
    reporter.fail("the connection to the database was lost",
                  axo::sql::one_line(PQerrorMessage(conn)));
    return ERR_IO;
  }
  const char* state = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  if (state == nullptr || strlen(state) != 5) {
    lost = true;
    reporter.fail("the database failed", axo::sql::one_line(PQerrorMessage(conn)));
    return ERR_IO;
  }
  // A write refused by a standby is passing too: the next connection may reach the primary.
  bool temporary = strcmp(state, "25006") == 0;
  for (const char* cls : {"08", "40", "53", "57", "58", "XX"})
    temporary |= strncmp(state, cls, 2) == 0;
  if (temporary) {
    // Another connection may do better (the server that replaces a failed one, a primary where
    // this was a standby): this one is dropped and the statement retried once on a new one.
    lost = true;
    reporter.fail("the database failed", axo::sql::one_line(PQresultErrorMessage(res)));
    return ERR_IO;
  }
  if (strncmp(state, "22", 2) == 0) return ERR_PERMANENT;
  reporter.fail("the database refused the statement",
                axo::sql::one_line(PQresultErrorMessage(res)));
  return ERR_CONFIG;
}

[[nodiscard]] bool succeeded(const PGresult* res) {
  const ExecStatusType s = PQresultStatus(res);
  return res != nullptr && (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK);
}

// Connected and the statement prepared; 0, or the status of what failed.
[[nodiscard]] int ready(Prepared* p) {
  if (conn == nullptr) {
    const int status = connect();
    if (status != 0) return status;
  }
  if (p->prepared) return 0;
  PGresult* res = PQprepare(conn, p->name, p->text.s, 0, nullptr);
  int status = 0;
  if (succeeded(res))
    p->prepared = true;
  else
    status = status_of(res);
  PQclear(res);
  // A statement refused is a statement refused, whatever the values.
  return status == ERR_PERMANENT ? ERR_CONFIG : status;
}

[[nodiscard]] bool set_params(const sql_statement* values) {
  if (values->count > params_size) {
    void* grown = realloc(params, values->count * sizeof(char*));
    if (grown == nullptr) return false;
    params = static_cast<const char**>(grown);
    params_size = values->count;
  }
  // Every value ends with a NUL right after its bytes (a credential slot or the environment).
  for (uint32_t i = 0; i < values->count; ++i) params[i] = values->values[i].s;
  return true;
}

// A text parameter ends at its first NUL, and no text in the database holds one: a value with a
// NUL inside can match nothing, and must not be cut short to match something else.
[[nodiscard]] bool holds_nul(const sql_statement* values) {
  for (uint32_t i = 0; i < values->count; ++i)
    if (memchr(values->values[i].s, 0, values->values[i].len) != nullptr) return true;
  return false;
}

[[nodiscard]] int copy_row(const PGresult* res) {
  const int columns = PQnfields(res);
  for (int c = 0; c < axo::sql::kColumns && c < columns; ++c) {
    if (PQgetisnull(res, 0, c)) continue;
    if (!row.set(c, PQgetvalue(res, 0, c), static_cast<size_t>(PQgetlength(res, 0, c))))
      return ERR_IO;
  }
  return 0;
}

// 1 with the first row copied (when `keep_row`), 0 without a row, or -status.
[[nodiscard]] int run_once(Prepared* p, const sql_statement* values, bool keep_row) {
  int status = ready(p);
  if (status != 0) return -status;
  if (!set_params(values)) return -ERR_IO;
  PGresult* res =
      PQexecPrepared(conn, p->name, static_cast<int>(values->count), params, nullptr, nullptr, 0);
  int result;
  if (!succeeded(res)) {
    result = -status_of(res);
  } else if (keep_row && PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) > 0) {
    status = copy_row(res);
    result = status == 0 ? 1 : -status;
  } else {
    result = 0;
  }
  PQclear(res);
  return result;
}

[[nodiscard]] int run(Prepared* p, const sql_statement* values, bool keep_row) {
  return axo::sql::run_retrying_once(
      lost, reporter, [&] { return run_once(p, values, keep_row); }, disconnect);
}

}  // namespace

extern "C" {

int sql_auth_init(const char* query, const char* postq) noexcept {
  const char* setting = getenv("AXO_PGSQL_CONNINFO");
  if (setting != nullptr) {
    // Parsed here only to be told apart from a passing failure; libpq's own message may quote
    // the string, which may hold a password, so it is not shown.
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(setting, &error);
    PQfreemem(error);
    if (options == nullptr) {
      msg_error("AXO_PGSQL_CONNINFO is not a valid connection string or URI", nullptr, nullptr,
                nullptr, nullptr, nullptr, 0);
      return ERR_CONFIG;
    }
    PQconninfoFree(options);
    conninfo = setting;
  }
  if (!str_copys(&query_stmt.text, query) ||
      (postq != nullptr && !str_copys(&postq_stmt.text, postq))) {
    msg_error("out of memory", nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    return ERR_GENERAL;
  }
  // A database that cannot be reached yet is no reason not to start: requests answer ERR_IO
  // until it can be.
  if (ready(&query_stmt) == 0) reporter.ok();
  return 0;
}

int sql_auth_query(const sql_statement* query) noexcept {
  row.clear();
  if (holds_nul(query)) return 0;
  return run(&query_stmt, query, true);
}

const char* sql_get_field(int column) noexcept { return row.get(column); }

void sql_forget_password(void) noexcept { row.forget_password(); }

int sql_post_query(const sql_statement* postq) noexcept {
  if (holds_nul(postq)) return ERR_PERMANENT;
  const int r = run(&postq_stmt, postq, false);
  return r < 0 ? -r : 0;
}

void sql_auth_stop(void) noexcept {
  row.clear();
  disconnect();
}

}  // extern "C"
