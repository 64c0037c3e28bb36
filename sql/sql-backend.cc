// The connection's life for every SQL back-end: opened when a statement first needs it, each
// statement prepared once per connection, dropped when it breaks or a deadline passes and opened
// again by the next statement. The back-end's table does the talking; this unit decides. Process-
// wide state, one request at a time.
#include "sql/sql-backend.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>

#include "axo/protocol.h"
#include "sql/sql-row.h"
#include "util/clock.h"

namespace {

using axo::sql::Row;

const sql_backend& backend = sql_backend_calls;

constexpr int64_t kDefaultTimeoutS = 5;
constexpr int64_t kMaxTimeoutS = 3600;
// A column that cannot be copied for want of memory: ERR_IO, the connection is fine.
constexpr int kNoMemory = -100;

struct Statement {
  str text;
  bool prepared = false;  // on the connection that is open
};
Statement statements[2];
bool open;
Row row;
int64_t timeout_ms = kDefaultTimeoutS * 1000;
char timeout_text[24];  // "5 seconds", for the message
bool reported;          // a failure has been reported and no statement succeeded since

// Reads AXO_SQL_TIMEOUT: whole seconds from 1 to an hour. False for anything else.
[[nodiscard]] bool read_timeout() {
  const char* text = getenv("AXO_SQL_TIMEOUT");
  uint64_t seconds = kDefaultTimeoutS;
  if (text != nullptr) {
    const char* end = strtou(text, &seconds);
    if (end == text || *end != 0 || seconds < 1 || seconds > kMaxTimeoutS) return false;
  }
  timeout_ms = static_cast<int64_t>(seconds) * 1000;
  const uint32_t n = fmt_udec(timeout_text, seconds);
  memcpy(timeout_text + n, seconds == 1 ? " second" : " seconds", seconds == 1 ? 8 : 9);
  return true;
}

void drop() {
  if (open) backend.close();
  open = false;
  for (Statement& s : statements) s.prepared = false;
}

// The connection open and statement `which` prepared on it: SQL_DONE or a failure.
[[nodiscard]] int ready(int which, int64_t deadline) {
  if (!open) {
    const int r = backend.open(deadline);
    if (r < 0) return r;
    open = true;
  }
  Statement& s = statements[which];
  if (!s.prepared) {
    const int r = backend.prepare(which, s.text.s, deadline);
    if (r < 0) return r;
    s.prepared = true;
  }
  return SQL_DONE;
}

// Columns 0 to 11 of the row that the back-end holds, copied out: SQL_ROW or a failure.
[[nodiscard]] int copy_row() {
  for (int c = 0; c < axo::sql::kColumns; ++c) {
    const char* text = nullptr;
    size_t len = 0;
    const int r = backend.column(c, &text, &len);
    if (r < 0) return r;
    if (r == 1 && !row.set(c, text, len)) return kNoMemory;
  }
  return SQL_ROW;
}

// One try of a statement on the connection as it is.
[[nodiscard]] int attempt(int which, const sql_statement* values, bool want_row, int64_t deadline) {
  int r = ready(which, deadline);
  if (r == SQL_DONE) {
    r = backend.run(which, values, want_row ? 1 : 0, deadline);
    if (r == SQL_ROW) r = copy_row();
    backend.end(which);
  }
  // A connection that broke or that kept us waiting may still deliver what was asked of it: it
  // is never asked anything again, so that no late answer is taken for another request's.
  if (r == SQL_LOST || r == SQL_TIMEOUT) drop();
  if (r == SQL_LOST && sql_now_ms() >= deadline) r = SQL_TIMEOUT;
  return r;
}

// Runs a statement within the time it gets; a connection older than this statement that turns
// out broken is opened again and the statement retried once in what is left of the time.
[[nodiscard]] int run(int which, const sql_statement* values, bool want_row) {
  const int64_t deadline = sql_now_ms() + timeout_ms;
  const bool was_open = open;
  int r = attempt(which, values, want_row, deadline);
  if (r == SQL_LOST && was_open) r = attempt(which, values, want_row, deadline);
  if (r >= 0)
    reported = false;
  else if (r == SQL_TIMEOUT && !reported)
    msg_error("the database did not answer within ", timeout_text, nullptr, nullptr, nullptr,
              nullptr, 0);
  if (r == SQL_TIMEOUT) reported = true;
  return r;
}

// The status that a failed statement answers.
int status_of(int r) {
  switch (r) {
    case SQL_REFUSED:
      return ERR_CONFIG;
    case SQL_NO_MATCH:
      return ERR_PERMANENT;
    default:
      return ERR_IO;
  }
}

}  // namespace

extern "C" {

int64_t sql_now_ms(void) noexcept { return axo::util::monotonic_ms(); }

int64_t sql_timeout_ms(void) noexcept { return timeout_ms; }

int sql_wait(int fd, int events, int64_t deadline) noexcept {
  if (fd < 0) {
    errno = EBADF;  // poll would ignore it and wait out the deadline
    return -1;
  }
  const int64_t left = deadline - sql_now_ms();
  if (left <= 0) return 0;
  pollfd p = {fd, 0, 0};
  if (events & SQL_WAIT_READ) p.events |= POLLIN;
  if (events & SQL_WAIT_WRITE) p.events |= POLLOUT;
  const int r = iopoll_restart(&p, 1, left);
  if (r <= 0) return r;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return SQL_WAIT_READ | SQL_WAIT_WRITE;
  return ((p.revents & POLLIN) ? SQL_WAIT_READ : 0) | ((p.revents & POLLOUT) ? SQL_WAIT_WRITE : 0);
}

void sql_report(const char* what, const char* detail) noexcept {
  if (reported) return;
  reported = true;
  static str line;
  if (detail != nullptr && str_copys(&line, detail)) {
    while (line.len > 0 && (line.s[line.len - 1] == '\n' || line.s[line.len - 1] == ' '))
      str_truncate(&line, line.len - 1);
    // A message of several lines is one line here: the log keeps one line per event.
    str_subst(&line, '\n', ' ');
    detail = line.s;
  }
  msg_error(what, detail != nullptr ? ": " : nullptr, detail, nullptr, nullptr, nullptr, 0);
}

}  // extern "C"

int sql_auth_init(const char* query, const char* postq) noexcept {
  if (!read_timeout()) {
    msg_error("AXO_SQL_TIMEOUT is not a whole number of seconds from 1 to 3600", nullptr, nullptr,
              nullptr, nullptr, nullptr, 0);
    return ERR_CONFIG;
  }
  const int status = backend.setup();
  if (status != 0) return status;
  if (!str_copys(&statements[SQL_QUERY].text, query) ||
      (postq != nullptr && !str_copys(&statements[SQL_POSTQUERY].text, postq))) {
    msg_error("out of memory", nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    return ERR_GENERAL;
  }

  // A server that cannot be reached yet is no reason not to start: requests answer ERR_IO until
  // it can be. An embedded database file that cannot be opened is a setting to mend; reading
  // its schema, which preparing the query does, tells a database from any other file. A query
  // that the database refuses is answered ERR_CONFIG request by request, so that a table made
  // later is found without a restart.
  const int64_t deadline = sql_now_ms() + timeout_ms;
  int r = ready(SQL_QUERY, deadline);
  if (r == SQL_LOST || r == SQL_TIMEOUT) drop();
  if (r == SQL_DONE) reported = false;
  if (backend.open_at_start && r == SQL_LOST) return ERR_CONFIG;
  return 0;
}

int sql_auth_query(const sql_statement* query) noexcept {
  row.clear();
  const int r = run(SQL_QUERY, query, true);
  return r >= 0 ? r : -status_of(r);
}

const char* sql_get_field(int column) noexcept { return row.get(column); }

void sql_forget_password() noexcept { row.forget_password(); }

int sql_post_query(const sql_statement* postq) noexcept {
  const int r = run(SQL_POSTQUERY, postq, false);
  return r >= 0 ? 0 : status_of(r);
}

void sql_auth_stop() noexcept {
  row.clear();
  drop();
}
