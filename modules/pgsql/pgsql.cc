// axo-pgsql: accounts in PostgreSQL, reached through libpq with the connection string of
// AXO_PGSQL_CONNINFO (unset: libpq's environment and defaults; several hosts and
// target_session_attrs as libpq offers them). The back-end half of libaxo-sql: open, prepare,
// run, read a column, close. Statements go through libpq's asynchronous calls on a non-blocking
// connection, waited for with poll until the statement's deadline; connecting gives each host
// at most the time a statement gets. Process-wide state, one request at a time.
#include <libpq-fe.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "axo/module.h"
#include "axo/sql.h"

extern "C" {
const char program[] = "axo-pgsql";
const char sql_query_var[] = "AXO_PGSQL_QUERY";
const char sql_postq_var[] = "AXO_PGSQL_POSTQUERY";
const char sql_pwcmp_var[] = "AXO_PGSQL_PWCMP";
}

namespace {

const char* conninfo = "";
char connect_timeout[24];  // whole seconds for each host, as libpq's connect_timeout takes them
PGconn* conn;
PGresult* result;  // the result whose row is read
const char* const kNames[2] = {"axo_query", "axo_postquery"};

// The parameters of one run, NUL-terminated texts as libpq takes them.
const char** params;
uint32_t params_size;

// The outcome of a result that is not a success: the connection or the database could not
// work (another connection may do better: the server that replaces a failed one, a primary
// where this was a standby), a value that what it is compared with cannot hold (no account can
// match it), or the statement refused.
[[nodiscard]] int failure(const PGresult* res) {
  if (PQstatus(conn) == CONNECTION_BAD) {
    sql_report("the connection to the database was lost", PQerrorMessage(conn));
    return SQL_LOST;
  }
  const char* state = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  if (state == nullptr || strlen(state) != 5) {
    sql_report("the database failed", PQerrorMessage(conn));
    return SQL_LOST;
  }
  // A write refused by a standby is passing too: the next connection may reach the primary.
  bool temporary = strcmp(state, "25006") == 0;
  for (const char* cls : {"08", "40", "53", "57", "58", "XX"})
    temporary |= strncmp(state, cls, 2) == 0;
  if (temporary) {
    sql_report("the database failed", PQresultErrorMessage(res));
    return SQL_LOST;
  }
  if (strncmp(state, "22", 2) == 0) return SQL_NO_MATCH;
  sql_report("the database refused the statement", PQresultErrorMessage(res));
  return SQL_REFUSED;
}

[[nodiscard]] bool succeeded(const PGresult* res) {
  const ExecStatusType s = PQresultStatus(res);
  return res != nullptr && (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK);
}

// Waits until the statement sent has reached the server and its next result is complete; the
// result (null when there are no more), SQL_TIMEOUT or SQL_LOST.
[[nodiscard]] int next_result(int64_t deadline, PGresult** out) {
  *out = nullptr;
  for (;;) {
    const int flushed = PQflush(conn);
    if (flushed < 0) return failure(nullptr);
    if (flushed == 0 && !PQisBusy(conn)) break;
    // The server may need its answers read before it takes the rest of the statement.
    const int ready =
        sql_wait(PQsocket(conn), SQL_WAIT_READ | (flushed == 1 ? SQL_WAIT_WRITE : 0), deadline);
    if (ready == 0) return SQL_TIMEOUT;
    if (ready < 0 || ((ready & SQL_WAIT_READ) && !PQconsumeInput(conn))) return failure(nullptr);
  }
  *out = PQgetResult(conn);
  return SQL_DONE;
}

// The first result of the statement sent, the others read and dropped so that the connection
// is ready for the next; SQL_DONE with *out set (null on failure), or a failure.
[[nodiscard]] int take_result(int sent, int64_t deadline, PGresult** out) {
  *out = nullptr;
  if (!sent) return failure(nullptr);
  PGresult* first = nullptr;
  int r = next_result(deadline, &first);
  for (PGresult* more = first; r == SQL_DONE && more != nullptr;) {
    r = next_result(deadline, &more);
    PQclear(more);
  }
  if (r != SQL_DONE) {
    PQclear(first);
    return r;
  }
  if (!succeeded(first)) {
    r = failure(first);
    PQclear(first);
    return r;
  }
  *out = first;
  return SQL_DONE;
}

int setup() {
  // The connection string's own connect_timeout may only shorten the time a statement gets.
  long seconds = static_cast<long>((sql_timeout_ms() + 999) / 1000);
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
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
      if (strcmp(o->keyword, "connect_timeout") != 0 || o->val == nullptr) continue;
      const long own = strtol(o->val, nullptr, 10);
      if (own > 0 && own < seconds) seconds = own;
    }
    PQconninfoFree(options);
    conninfo = setting;
  }
  connect_timeout[fmt_udec(connect_timeout, static_cast<uint64_t>(seconds))] = 0;
  return 0;
}

void close_conn() {
  PQclear(result);
  result = nullptr;
  // Non-blocking: the farewell that PQfinish sends never waits on a server that stopped.
  PQfinish(conn);
  conn = nullptr;
}

// Connecting is libpq's own loop, which gives each host of the list connect_timeout seconds and
// then tries the next; a name is looked up by the system's resolver.
int open_conn(int64_t) {
  const char* const keywords[] = {"dbname", "connect_timeout", nullptr};
  const char* const values[] = {conninfo, connect_timeout, nullptr};
  conn = PQconnectdbParams(keywords, values, 1);
  if (conn == nullptr) return SQL_LOST;
  // Notices (a post-query's, say) are no failures and would be lines of their own on standard
  // error: they are dropped.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  if (PQstatus(conn) != CONNECTION_OK || PQsetnonblocking(conn, 1) != 0) {
    sql_report("unable to connect to the database", PQerrorMessage(conn));
    close_conn();
    return SQL_LOST;
  }
  return SQL_DONE;
}

int prepare(int which, const char* text, int64_t deadline) {
  PGresult* res = nullptr;
  const int r = take_result(PQsendPrepare(conn, kNames[which], text, 0, nullptr), deadline, &res);
  PQclear(res);
  // A statement refused is a statement refused, whatever the values.
  return r == SQL_NO_MATCH ? SQL_REFUSED : r;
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

int run(int which, const sql_statement* values, int want_row, int64_t deadline) {
  if (holds_nul(values)) return SQL_NO_MATCH;
  if (!set_params(values)) return SQL_LOST;
  const int sent = PQsendQueryPrepared(conn, kNames[which], static_cast<int>(values->count), params,
                                       nullptr, nullptr, 0);
  const int r = take_result(sent, deadline, &result);
  if (r != SQL_DONE) return r;
  return want_row && PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0 ? SQL_ROW
                                                                                        : SQL_DONE;
}

int column(int c, const char** text, size_t* len) {
  if (c >= PQnfields(result) || PQgetisnull(result, 0, c)) return 0;
  *text = PQgetvalue(result, 0, c);
  *len = static_cast<size_t>(PQgetlength(result, 0, c));
  return 1;
}

void end(int) {
  PQclear(result);
  result = nullptr;
}

}  // namespace

extern "C" const sql_backend sql_backend_calls = {
    SQL_PLACEHOLDER_NUMBERED_DOLLAR, 0, setup, open_conn, prepare, run, column, end, close_conn};
