/* SQL-backed module programs: query templates and the database back-end that each such program
   links beside libaxo-sql and a module library. libaxo-sql holds the five module callbacks; the
   back-end (axo-sqlite, axo-pgsql, axo-mysql) holds the connection and runs the statements.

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

/* ---- What a back-end defines (the module program's database half). ---- */

/* The names of the environment variables holding the query template (required), the post-query
   template (optional, run after a successful check), and the password comparison method
   ("plain", "crypt" or a comparison program; unset means "plain"). */
extern const char sql_query_var[];
extern const char sql_postq_var[];
extern const char sql_pwcmp_var[];
/* The placeholder syntax of the database, one of SQL_PLACEHOLDER_*. */
extern const int sql_placeholder_style;

/* Reads the back-end's own settings and opens the connection, which prepares the two statement
   texts (`postq` null when there is no post-query). 0 when ready, also when the database cannot
   be reached yet (requests then answer ERR_IO until it can); ERR_CONFIG with one message line on
   standard error when a setting is missing or malformed. */
int sql_auth_init(const char *query, const char *postq) AXO_NOEXCEPT;

/* Runs the prepared query with the statement's values. 1 when a row was found (the first, when
   there are several), which is then current for sql_get_field; 0 when none; -ERR_IO when the
   database cannot be reached or read (a lost connection has been reopened and the query retried
   once first); -ERR_CONFIG when the database refuses the statement. */
int sql_auth_query(const sql_statement *query) AXO_NOEXCEPT;

/* The text of a column of the current row (0 to 11), or null for a null value and for a column
   that the row lacks. The text stays valid until the next sql_auth_query. */
const char *sql_get_field(int column) AXO_NOEXCEPT;

/* Wipes column 0 (the stored password) of the current row. */
void sql_forget_password(void) AXO_NOEXCEPT;

/* Runs the prepared post-query with the statement's values. 0 on success, else ERR_IO or
   ERR_CONFIG as for the query. The current row stays current. */
int sql_post_query(const sql_statement *postq) AXO_NOEXCEPT;

/* Closes the connection. */
void sql_auth_stop(void) AXO_NOEXCEPT;

AXO_END_C

#endif
