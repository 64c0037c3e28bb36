// The database half of every SQL module, written once over the program's back-end table
// (sql_backend_calls): the connection opened when first needed and dropped when it breaks or a
// deadline passes, each statement prepared once per connection, one retry on a connection lost,
// the row found copied out, and the time each statement gets (AXO_SQL_TIMEOUT). The callbacks of
// sql-auth are its only users. Process-wide state, one request at a time.
#ifndef AXO_SQL_SQL_BACKEND_H
#define AXO_SQL_SQL_BACKEND_H

#include "axo/sql.h"

// Reads AXO_SQL_TIMEOUT and the back-end's settings and keeps the two statement texts (`postq`
// null when there is no post-query); tries the connection. 0 when ready, also when a database
// server cannot be reached yet (requests then answer ERR_IO until it can); ERR_CONFIG with one
// message line when a setting is missing or malformed.
[[nodiscard]] int sql_auth_init(const char* query, const char* postq) noexcept;

// Runs the query with the statement's values. 1 when a row was found (the first, when there are
// several), which is then current for sql_get_field; 0 when none; -ERR_IO when the database
// cannot be reached or read in time; -ERR_CONFIG when the database refuses the statement.
[[nodiscard]] int sql_auth_query(const sql_statement* query) noexcept;

// The text of a column of the current row (0 to 11), or null for a null value and for a column
// that the row lacks. The text stays valid until the next sql_auth_query.
const char* sql_get_field(int column) noexcept;

// Wipes column 0 (the stored password) of the current row.
void sql_forget_password() noexcept;

// Runs the post-query, which sql_auth_init must have been given, with the statement's values. 0
// on success, else a status as for the query (ERR_PERMANENT for a value that nothing stored can
// equal). The current row stays current.
[[nodiscard]] int sql_post_query(const sql_statement* postq) noexcept;

// Closes the connection.
void sql_auth_stop() noexcept;

#endif
