// axo-pgsql: accounts in PostgreSQL, reached through libpq with the connection string of
// AXO_PGSQL_CONNINFO (unset: libpq's environment and defaults; several hosts and
// target_session_attrs as libpq offers them). The back-end half of libaxo-sql: open, prepare,
// run, read a column, close. Statements go through libpq's asynchronous calls on a non-blocking
// connection, waited for with poll until the statement's deadline; host names are looked up
// within that deadline too, and connecting gives each host at most the time a statement gets.
// Process-wide state, one request at a time.
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netdb.h>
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

constexpr int kMaxNames = 16;  // hosts whose names are looked up here

// The next element of a comma-separated list, copied into `out` (cut to its size); false at the
// end.
bool next_element(const char** list, char* out, size_t size) {
  if (*list == nullptr) return false;
  const char* comma = strchr(*list, ',');
  const size_t len = comma != nullptr ? static_cast<size_t>(comma - *list) : strlen(*list);
  const size_t kept = len < size ? len : size - 1;
  memcpy(out, *list, kept);
  out[kept] = 0;
  *list = comma != nullptr ? comma + 1 : nullptr;
  return true;
}

// The number of elements of a comma-separated list; 0 for none, and also when one is empty and
// `empty_ok` is false, or one is too long to be a host name or a port (libpq's to refuse).
size_t count_elements(const char* list, bool empty_ok) {
  if (list == nullptr) return 0;
  size_t n = 1;
  size_t len = 0;
  for (const char* c = list;; ++c) {
    if (*c == ',' || *c == 0) {
      if (len == 0 && !empty_ok) return 0;
      if (*c == 0) return n;
      ++n;
      len = 0;
    } else if (++len >= NI_MAXHOST) {
      return 0;
    }
  }
}

// The hosts and ports that libpq connects by, each list comma-separated, as the connection
// string and the environment give them once and for all; `pinnable` when the module looks their
// names up itself: no hostaddr or service file (which would name hosts of their own), no empty
// host (the default socket, which would read as no value at all in a list of one), at most
// kMaxNames hosts, and a port list, if any, with one port for each.
struct Hosts {
  const char* host = nullptr;
  const char* port = nullptr;
  size_t port_count = 0;
  bool pinnable = false;
};
Hosts hosts;

Hosts read_hosts(const PQconninfoOption* options) {
  Hosts h;
  const char* hostaddr = getenv("PGHOSTADDR");
  const char* service = getenv("PGSERVICE");
  h.host = getenv("PGHOST");
  h.port = getenv("PGPORT");
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    if (strcmp(o->keyword, "host") == 0) h.host = o->val;
    if (strcmp(o->keyword, "port") == 0) h.port = o->val;
    if (strcmp(o->keyword, "hostaddr") == 0) hostaddr = o->val;
    if (strcmp(o->keyword, "service") == 0) service = o->val;
  }
  const size_t host_count = count_elements(h.host, false);
  h.port_count = count_elements(h.port, true);
  h.pinnable = (hostaddr == nullptr || hostaddr[0] == 0) &&
               (service == nullptr || service[0] == 0) && host_count > 0 &&
               host_count <= kMaxNames && (h.port == nullptr || h.port_count > 0) &&
               (h.port_count <= 1 || h.port_count == host_count);
  return h;
}

int setup() {
  // The connection string's own connect_timeout may only shorten the time a statement gets.
  long seconds = static_cast<long>((sql_timeout_ms() + 999) / 1000);
  const char* setting = getenv("AXO_PGSQL_CONNINFO");
  if (setting != nullptr) conninfo = setting;
  // Parsed to be told apart from a passing failure, and kept: the hosts point into it. libpq's
  // own message may quote the string, which may hold a password, so it is not shown.
  char* error = nullptr;
  PQconninfoOption* const options = PQconninfoParse(conninfo, &error);
  PQfreemem(error);
  if (options == nullptr) {
    msg_error(setting != nullptr ? "AXO_PGSQL_CONNINFO is not a valid connection string or URI"
                                 : "out of memory",
              nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    return setting != nullptr ? ERR_CONFIG : ERR_GENERAL;
  }
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (strcmp(o->keyword, "connect_timeout") != 0 || o->val == nullptr) continue;
    const long own = strtol(o->val, nullptr, 10);
    if (own > 0 && own < seconds) seconds = own;
  }
  connect_timeout[fmt_udec(connect_timeout, static_cast<uint64_t>(seconds))] = 0;
  hosts = read_hosts(options);
  return 0;
}

void close_conn() {
  PQclear(result);
  result = nullptr;
  // Non-blocking: the farewell that PQfinish sends never waits on a server that stopped.
  PQfinish(conn);
  conn = nullptr;
}

// Host names, looked up here within the statement's deadline. libpq would look a name up itself,
// blocking for as long as the system's resolver waits on a name server that does not answer
// (ten seconds and more), so each address found here goes to libpq as a hostaddr beside its
// name, which libpq still uses for the password file and the certificate check. The lookups run
// concurrently (getaddrinfo_a); one that outlives its deadline stays in flight and the next
// connection waits for it again, so a silent name server never costs more than one lookup per
// name at a time.
struct Lookup {
  gaicb request;
  addrinfo hints;
  bool in_flight;
};
Lookup lookups[kMaxNames];  // by the name's place among the hosts, which never change

// A host that libpq reaches without a lookup: a socket directory, an abstract socket, an address.
bool needs_no_lookup(const char* host) {
  unsigned char address[16];
  return host[0] == '/' || host[0] == '@' ||
         inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

// Starts (or, when the last one is still in flight, keeps) the lookup of `name` in slot `i`.
void start_lookup(int i, const char* name) {
  Lookup& l = lookups[i];
  if (l.in_flight) return;
  static char names[kMaxNames][NI_MAXHOST];
  memcpy(names[i], name, strlen(name) + 1);  // cut to NI_MAXHOST by next_element
  l.hints = addrinfo{};
  l.hints.ai_family = AF_UNSPEC;
  l.hints.ai_socktype = SOCK_STREAM;
  l.request = gaicb{};
  l.request.ar_name = names[i];
  l.request.ar_request = &l.hints;
  gaicb* list[1] = {&l.request};
  l.in_flight = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) == 0;
}

// Waits until every lookup in flight among the first `count` slots has ended, or the deadline
// has passed. Once some host can be reached (`reachable`: one that needs no lookup, or a name
// found), the wait ends halfway to the deadline, so that the statement keeps time to run on that
// host.
void wait_lookups(int count, bool reachable, int64_t deadline) {
  const int64_t halfway = sql_now_ms() + (deadline - sql_now_ms()) / 2;
  for (;;) {
    const gaicb* waiting[kMaxNames];
    int n = 0;
    for (int i = 0; i < count; ++i) {
      if (!lookups[i].in_flight) continue;
      const int error = gai_error(&lookups[i].request);
      if (error == EAI_INPROGRESS)
        waiting[n++] = &lookups[i].request;
      else
        reachable |= error == 0;
    }
    const int64_t left = (reachable ? halfway : deadline) - sql_now_ms();
    if (n == 0 || left <= 0) return;
    const timespec wait = {static_cast<time_t>(left / 1000),
                           static_cast<long>(left % 1000 * 1000000)};
    (void)gai_suspend(waiting, n, &wait);
  }
}

// The port that libpq gives a host whose element of a port list is empty: its compiled-in
// default, not PGPORT.
const char* default_port() {
  static const char* port;
  if (port == nullptr) {
    PQconninfoOption* defaults = PQconndefaults();
    for (const PQconninfoOption* o = defaults; o != nullptr && o->keyword != nullptr; ++o)
      if (strcmp(o->keyword, "port") == 0 && o->compiled != nullptr) port = strdup(o->compiled);
    PQconninfoFree(defaults);
    if (port == nullptr) port = "5432";
  }
  return port;
}

// The lists libpq is to connect by, built one host at a time.
struct Pinned {
  str hosts, addrs, ports;
  size_t entries;
};

// Appends one element to each list: the host, its address (empty: libpq's own way), and its port
// when the ports are a list of their own.
bool add_entry(Pinned* p, const char* host, const char* addr, const char* port) {
  const bool first = p->entries++ == 0;
  return (first || (str_catc(&p->hosts, ',') && str_catc(&p->addrs, ','))) &&
         str_cats(&p->hosts, host) && str_cats(&p->addrs, addr) &&
         (port == nullptr || ((first || str_catc(&p->ports, ',')) && str_cats(&p->ports, port)));
}

// The lists libpq is to connect by, each name replaced by its addresses; SQL_DONE with no
// entries when there is nothing to pin, SQL_TIMEOUT or SQL_LOST when no host is left that can be
// reached: every name unresolved by the deadline, or not found.
int pin_hosts(int64_t deadline, Pinned* p) {
  p->entries = 0;
  if (!hosts.pinnable) return SQL_DONE;
  char host[NI_MAXHOST];
  int names = 0;
  bool reachable = false, any_name = false;
  for (const char* list = hosts.host; next_element(&list, host, sizeof host); ++names) {
    if (needs_no_lookup(host)) {
      reachable = true;
    } else {
      start_lookup(names, host);
      any_name |= lookups[names].in_flight;
    }
  }
  if (!any_name) return SQL_DONE;
  wait_lookups(names, reachable, deadline);

  str_truncate(&p->hosts, 0);
  str_truncate(&p->addrs, 0);
  str_truncate(&p->ports, 0);
  bool timed_out = false;
  const char* failure = nullptr;
  const char* host_list = hosts.host;
  const char* port_list = hosts.port_count > 1 ? hosts.port : nullptr;
  char port[NI_MAXHOST];
  for (int i = 0; next_element(&host_list, host, sizeof host); ++i) {
    // A port list is always passed whole: an empty element would leave the list empty, and
    // libpq would pair the connection string's own list with the hosts that are left.
    const char* this_port = next_element(&port_list, port, sizeof port) ? port : nullptr;
    if (this_port != nullptr && this_port[0] == 0) this_port = default_port();
    Lookup& l = lookups[i];
    if (!l.in_flight) {
      if (!add_entry(p, host, "", this_port)) {
        sql_report("unable to list the database hosts", "out of memory");
        return SQL_LOST;
      }
      continue;
    }
    const int error = gai_error(&l.request);
    if (error == EAI_INPROGRESS) {
      timed_out = true;  // left in flight for the next connection
      continue;
    }
    l.in_flight = false;
    if (error != 0) {
      failure = gai_strerror(error);
      continue;
    }
    const size_t before = p->entries;
    bool added = true;
    for (const addrinfo* a = l.request.ar_result; a != nullptr && added; a = a->ai_next) {
      char address[NI_MAXHOST];
      if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
          getnameinfo(a->ai_addr, a->ai_addrlen, address, sizeof address, nullptr, 0,
                      NI_NUMERICHOST) == 0)
        added = add_entry(p, host, address, this_port);
    }
    freeaddrinfo(l.request.ar_result);
    l.request.ar_result = nullptr;
    if (!added) {
      sql_report("unable to list the database hosts", "out of memory");
      return SQL_LOST;
    }
    if (p->entries == before) failure = "no IPv4 or IPv6 address";
  }
  if (p->entries > 0) return SQL_DONE;
  if (timed_out) return SQL_TIMEOUT;
  sql_report("unable to look up the database host", failure);
  return SQL_LOST;
}

// Connecting is libpq's own loop, which gives each host of the list connect_timeout seconds and
// then tries the next.
int open_conn(int64_t deadline) {
  static Pinned pinned;
  const int looked_up = pin_hosts(deadline, &pinned);
  if (looked_up != SQL_DONE) return looked_up;
  const char* keywords[] = {"dbname", "connect_timeout", nullptr, nullptr, nullptr, nullptr};
  const char* values[] = {conninfo, connect_timeout, nullptr, nullptr, nullptr, nullptr};
  if (pinned.entries > 0) {
    // Later keywords take the place of what the connection string says.
    keywords[2] = "host";
    values[2] = pinned.hosts.s;
    keywords[3] = "hostaddr";
    values[3] = pinned.addrs.s;
    if (pinned.ports.len > 0) {
      keywords[4] = "port";
      values[4] = pinned.ports.s;
    }
  }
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
