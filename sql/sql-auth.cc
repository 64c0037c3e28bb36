// The five module callbacks of every SQL-backed module program: expand the templates into
// statements with bound values, let the back-end run them, compare the stored password, and copy
// the row's columns into the facts. Process-wide state, one request at a time.
#include <stdlib.h>
#include <string.h>

#include "axo/module.h"
#include "axo/sql.h"
#include "pwcmp/pwcmp.h"
#include "sql/sql-backend.h"

namespace {

const char* query;  // the query template, the environment's own text
const char* postq;  // the post-query template, or null
sql_statement q;    // the statement of the step running, with its values
bool trace;         // DEBUG set: each statement is shown on standard error, values quoted
str trace_line;

// The meaning of columns 1 to 4, which every response carries.
const char* const kRequired[] = {nullptr, "user name", "user id", "group id", "home directory"};

// "query: " and the statement as text with its values quoted, control bytes escaped, so that one
// statement is one line. The password is in no statement.
void show(const char* tmpl, const char* what) {
  if (!trace) return;
  static str text;
  if (!sql_query_build(tmpl, &text)) return;
  str_truncate(&trace_line, 0);
  static const char kHex[] = "0123456789abcdef";
  for (uint32_t i = 0; i < text.len; ++i) {
    const unsigned char c = static_cast<unsigned char>(text.s[i]);
    if (c >= 0x20 && c != 0x7f) {
      if (!str_catc(&trace_line, static_cast<char>(c))) return;
    } else {
      const char escaped[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      if (!str_catb(&trace_line, escaped, 4)) return;
    }
  }
  msg_common(what, trace_line.s, nullptr, nullptr, nullptr, nullptr, 0);
}

// Reads a template from the environment; ERR_CONFIG with its message when it cannot be used.
[[nodiscard]] int read_template(const char* var, bool required, const char** out) {
  *out = getenv(var);
  if (*out == nullptr) {
    if (!required) return 0;
    msg_error(var, " is not set", nullptr, nullptr, nullptr, nullptr, 0);
    return ERR_CONFIG;
  }
  if (!sql_query_validate(*out)) {
    msg_error(var, ": a \"${\" is never closed", nullptr, nullptr, nullptr, nullptr, 0);
    return ERR_CONFIG;
  }
  return 0;
}

// The number in a column as strtol reads it in base 10, kept as the unsigned fact takes it.
uint64_t number(const char* text) { return static_cast<uint64_t>(strtol(text, nullptr, 10)); }

}  // namespace

extern "C" {

int axo_module_init(void) noexcept {
  int status = read_template(sql_query_var, true, &query);
  if (status == 0) status = read_template(sql_postq_var, false, &postq);
  if (status != 0) return status;
  trace = getenv("DEBUG") != nullptr;

  // The statement texts depend on the templates and the environment only: the back-end prepares
  // them once per connection.
  static str query_text;
  if (!sql_query_statement(query, sql_backend_calls.placeholder_style, &q) ||
      !str_copy(&query_text, &q.text) ||
      (postq != nullptr && !sql_query_statement(postq, sql_backend_calls.placeholder_style, &q))) {
    msg_error("out of memory", nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    return ERR_GENERAL;
  }
  status = sql_auth_init(query_text.s, postq != nullptr ? q.text.s : nullptr);
  if (status != 0) return status;

  const char* method = getenv(sql_pwcmp_var);
  if (!pwcmp_start(method)) {
    msg_error("unable to start the comparison program ", method, nullptr, nullptr, nullptr, nullptr,
              1);
    return ERR_GENERAL;
  }
  return 0;
}

int axo_module_lookup(void) noexcept {
  if (!sql_query_statement(query, sql_backend_calls.placeholder_style, &q))
    return ERR_GENERAL | ERR_FATAL;
  show(query, "query: ");
  const int r = sql_auth_query(&q);
  if (r < 0) return -r;
  return r == 1 ? 0 : ERR_PERMANENT;
}

int axo_module_authenticate(void) noexcept {
  const str& password = axo_module_credentials[CRED_PASSWORD];
  const char* stored = sql_get_field(0);
  const bool usable = stored != nullptr && stored[0] != 0;
  // Without a password the request may hold a response to a challenge (CRAM-MD5), which only the
  // plain method can check, and only against a stored password.
  if (password.len == 0) {
    const int status =
        usable ? axo::pwcmp::check_response(axo_module_credentials, stored) : ERR_NO_CREDENTIAL;
    sql_forget_password();
    return status;
  }
  // The comparison sees the text up to its first NUL: a password that starts with one is empty.
  if (password.s[0] == 0) return ERR_NO_CREDENTIAL;
  // An account without a stored password can never be authenticated.
  if (!usable) return ERR_PERMANENT;
  const int r = pwcmp_check(password.s, stored);
  sql_forget_password();
  if (r < 0) return ERR_IO | ERR_FATAL;
  return r == 0 ? 0 : ERR_PERMANENT;
}

int axo_module_results(void) noexcept {
  sql_forget_password();
  if (postq != nullptr) {
    if (!sql_query_statement(postq, sql_backend_calls.placeholder_style, &q))
      return ERR_GENERAL | ERR_FATAL;
    show(postq, "post-query: ");
    const int status = sql_post_query(&q);
    if (status != 0) return status;
  }
  // Every response carries a user name, ids and a directory: a row without them is a fault of
  // the database or of the query, not an answer about the account.
  for (int column = 1; column <= 4; ++column) {
    if (sql_get_field(column) != nullptr) continue;
    const char which[3] = {static_cast<char>('0' + column), ')', 0};
    msg_error("the row found has no ", kRequired[column], " (column ", which, nullptr, nullptr, 0);
    return ERR_CONFIG;
  }
  axo_fact_username = sql_get_field(1);
  axo_fact_userid = number(sql_get_field(2));
  axo_fact_groupid = number(sql_get_field(3));
  axo_fact_directory = sql_get_field(4);
  axo_fact_realname = sql_get_field(5);
  axo_fact_shell = sql_get_field(6);
  axo_fact_groupname = sql_get_field(7);
  axo_fact_domain = sql_get_field(8);
  axo_fact_sys_username = sql_get_field(9);
  axo_fact_sys_directory = sql_get_field(10);
  axo_fact_mailbox = sql_get_field(11);
  return 0;
}

void axo_module_stop(void) noexcept {
  pwcmp_stop();
  sql_auth_stop();
}

}  // extern "C"
