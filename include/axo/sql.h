/* SQL-backed module programs: query templates and the database back-end that each such program
   links beside libaxo-sql and a module library. libaxo-sql holds the five module callbacks and
   decides when to connect, prepare, retry and give up; the back-end (axo-sqlite, axo-pgsql,
   axo-mysql) is a table of calls that talk to its database.

   A template is SQL text with dollar-sign variables: "$account" and "${account}" stand for the
   account credential of the request, "$domain" for the domain, any other name for the environment
   variable of that name (unset: nothing at all), "$$" and "${}" for a literal "$". A bare name is
   the longest run of letters, digits and '_' after the "$"; a "$" before anything else is a
   literal "$". The password never reaches a query.

   Every value reaches the database as a bound parameter, byte for byte: the statement that runs
   holds a placeholder where each value goes. The quoted text form (sql_query_build) is what the
   debug trace shows.
   Process-wide state, one request at a time. */
#ifndef AXO_SQL_H
#define AXO_SQL_H

#include <stddef.h>
#include <stdint.h>

#include "axo/export.h"
#include "axo/nub.h"

AXO_BEGIN_C

/* ---- Templates (sql-query). ---- */

/* 1 when the template can be expanded; 0 when a "${" has no closing brace after it. */
AXO_EXPORT int sql_query_validate(const char *tmpl) AXO_NOEXCEPT;

/* Empties `out` and appends the template with every value written as one single-quoted string
   literal: a quote doubled, a backslash doubled, a NUL as a backslash and '0'. Reads the
   credentials of the current request and the environment. 1 on success; 0 when memory runs out
   or a "${" is never closed (the content of `out` is then not to be used). */
AXO_EXPORT int sql_query_build(const char *tmpl, str *out) AXO_NOEXCEPT;

/* A value bound to a placeholder: `len` bytes at `s`, which need not end with a NUL. */
typedef struct sql_value {
  const char *s;
  uint32_t len;
} sql_value;

/* A statement with placeholders and the values that go to them, in placeholder order. The values
   point at the credential slots of the current request and at the environment: they are good
   until the next request. Zero-initialised it is empty; its storage is kept for reuse. */
typedef struct sql_statement {
  str text;
  sql_value *values;
  uint32_t count;
  uint32_t capacity;
} sql_statement;

/* Placeholder syntaxes. */
#define SQL_PLACEHOLDER_QUESTION 0          /* ?, ?, ... (MariaDB) */
#define SQL_PLACEHOLDER_NUMBERED_QUESTION 1 /* ?1, ?2, ... (SQLite) */
#define SQL_PLACEHOLDER_NUMBERED_DOLLAR 2   /* $1, $2, ... (PostgreSQL) */

/* Replaces the content of `out` with the template turned into a statement: the text outside
   variables as it stands, a placeholder in the given syntax for each value, "$" for "$$" and
   "${}", nothing for an unset environment variable. The text depends on the template and the
   environment only, so that a statement prepared once serves every request. 1 on success; 0 as
   sql_query_build. */
AXO_EXPORT int sql_query_statement(const char *tmpl, int style, sql_statement *out) AXO_NOEXCEPT;

/* Releases the storage of a statement; it is empty afterwards. */
AXO_EXPORT void sql_statement_free(sql_statement *statement) AXO_NOEXCEPT;

/* ---- What a back-end defines (the module program's database half). ----
   libaxo-sql holds the connection's life (opened when first needed, every statement prepared
   once per connection, dropped and reopened when it breaks or a deadline passes), the row found,
   the retry, the deadlines and the failure messages. A back-end supplies the calls below, which
   talk to its database and nothing else. */

/* The names of the environment variables holding the query template (required), the post-query
   template (optional, run after a successful check), and the password comparison method
   ("plain", "crypt" or a comparison program; unset means "plain"). */
AXO_EXPORT extern const char sql_query_var[];
AXO_EXPORT extern const char sql_postq_var[];
AXO_EXPORT extern const char sql_pwcmp_var[];

/* The two statements of a module, by number. */
#define SQL_QUERY 0
#define SQL_POSTQUERY 1

/* What a back-end call answers. The negative values are failures: */
#define SQL_DONE 0      /* done; for run: no row (or none asked for) */
#define SQL_ROW 1       /* run: the first row is current for `column` until `end` */
#define SQL_REFUSED -1  /* the database refused the statement (syntax, no such table): 6 */
#define SQL_NO_MATCH -2 /* a value that nothing stored can equal (a NUL byte, text for a number) */
#define SQL_LOST -3     /* the connection broke or the database cannot work for now: 4; the
                           connection is dropped, and a connection older than the request is
                           reopened and the statement retried once while time is left */
#define SQL_TIMEOUT -4  /* the deadline passed first: 4; the connection is dropped, no retry */

/* Every call that waits on the database gets `deadline`, a time on sql_now_ms()'s clock by
   which it must have returned. */
typedef struct sql_backend {
  /* The placeholder syntax of the database, one of SQL_PLACEHOLDER_*. */
  int placeholder_style;
  /* Nonzero: a database that cannot be opened at start-up (other than for the deadline) is a
     setting to mend, and start-up answers ERR_CONFIG (an embedded database file). Zero: the
     module starts and answers 4 until the database can be reached (a server). */
  int open_at_start;
  /* Reads the back-end's own settings, once at start-up. 0, or ERR_CONFIG (ERR_GENERAL when
     memory runs out) after one message line on standard error. */
  int (*setup)(void);
  /* Opens the connection. SQL_DONE, or a failure with nothing left open. */
  int (*open)(int64_t deadline);
  /* Prepares statement `which` from `text` (placeholders of the back-end's syntax) on the open
     connection. SQL_DONE or a failure. */
  int (*prepare)(int which, const char *text, int64_t deadline);
  /* Runs prepared statement `which` with `values` bound in placeholder order. With `want_row`
     nonzero, SQL_ROW when there is a row; else the statement's rows are read and dropped and the
     answer is SQL_DONE. */
  int (*run)(int which, const sql_statement *values, int want_row, int64_t deadline);
  /* After SQL_ROW: column `column` of the row (from 0) as `*len` bytes at `*text`, good until
     `end`. 1; 0 for a null value or a column the row lacks; or a failure. */
  int (*column)(int column, const char **text, size_t *len);
  /* Called after every run, whatever it answered: lets go of its result. */
  void (*end)(int which);
  /* Closes the connection and forgets its prepared statements; nothing is open afterwards. */
  void (*close)(void);
} sql_backend;

/* The back-end of the program. */
AXO_EXPORT extern const sql_backend sql_backend_calls;

/* What libaxo-sql offers a back-end. */

/* Milliseconds on a monotonic clock, the clock of deadlines. */
AXO_EXPORT int64_t sql_now_ms(void) AXO_NOEXCEPT;
/* The time each statement gets, AXO_SQL_TIMEOUT, in milliseconds. */
AXO_EXPORT int64_t sql_timeout_ms(void) AXO_NOEXCEPT;
/* Waits until `fd` is ready for what `events` asks (SQL_WAIT_READ, SQL_WAIT_WRITE or both) or
   the deadline passes. The events that are ready (an error or hang-up counts as both), 0 at the
   deadline, -1 on failure with errno. */
#define SQL_WAIT_READ 1
#define SQL_WAIT_WRITE 2
AXO_EXPORT int sql_wait(int fd, int events, int64_t deadline) AXO_NOEXCEPT;
/* "program: error: what: detail" on standard error, the detail on one line; then quiet until a
   statement succeeds, so that a database that stays down is reported once. `detail` may be null. */
AXO_EXPORT void sql_report(const char *what, const char *detail) AXO_NOEXCEPT;

AXO_END_C

#endif
