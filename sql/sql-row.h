// The row found, copied out of the database's result so that it outlives the result and any
// later statement: the facts point into it until the response is written.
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

}  // namespace axo::sql

#endif
