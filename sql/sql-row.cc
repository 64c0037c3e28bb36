// The row found by the query.
#include "sql/sql-row.h"

#include <string.h>

namespace axo::sql {

// Keeps one buffer per column from row to row: clearing wipes only the password and marks every
// column null.
void Row::clear() {
  forget_password();
  for (bool& p : present_) p = false;
}

bool Row::set(int column, const char* text, size_t len) {
  // Null first, so that a failed copy never exposes the previous row's text.
  present_[column] = false;
  if (len > UINT32_MAX - 1 || !str_copyb(&text_[column], text, static_cast<uint32_t>(len)))
    return false;
  present_[column] = true;
  return true;
}

const char* Row::get(int column) const {
  if (column < 0 || column >= kColumns || !present_[column]) return nullptr;
  return text_[column].s;
}

void Row::forget_password() {
  // Wipes the whole buffer, as a longer earlier password may reach past len; a set column then
  // reads as empty, not null.
  if (text_[0].s != nullptr) explicit_bzero(text_[0].s, text_[0].size);
  text_[0].len = 0;
}

}  // namespace axo::sql
