// What the database back-ends share: the row found, copied out of the database's result so that
// it outlives the result and any later statement, and the message that a failing database gets.
#ifndef AXO_SQL_SQL_ROW_H
#define AXO_SQL_SQL_ROW_H

#include <stddef.h>

#include "axo/nub.h"

namespace axo::sql {

constexpr int kColumns = 12;

// Columns 0 to 11 of the current row; a column that was not set reads as null.
class Row {
 public:
  // No row: every column null, the stored password wiped.
  void clear();
  // False when memory runs out (the column is null then).
  [[nodiscard]] bool set(int column, const char* text, size_t len);
  const char* get(int column) const;
  void forget_password();

 private:
  str text_[kColumns] = {};
  bool present_[kColumns] = {};
};

// "program: error: what: detail" on standard error, then quiet until ok(): a database that
// stays down is reported when it goes, not at every request.
class Reporter {
 public:
  void fail(const char* what, const char* detail);
  void ok() { reported_ = false; }

 private:
  bool reported_ = false;
};

// Runs `once` (a statement on the connection, nonnegative for success) and, when it lost the
// connection on the way (`lost` set), `drop`s the connection and runs it once more on a new one.
// A connection lost again is dropped too, so that the next request starts afresh.
template <class Once, class Drop>
[[nodiscard]] int run_retrying_once(bool& lost, Reporter& reporter, Once once, Drop drop) {
  lost = false;
  int r = once();
  if (lost) {
    drop();
    lost = false;
    r = once();
    if (lost) drop();
  }
  if (r >= 0) reporter.ok();
  return r;
}

// Trims a trailing line feed that database messages carry, in a copy that lives until the next
// call.
const char* one_line(const char* message);

}  // namespace axo::sql

#endif
