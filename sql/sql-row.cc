// The row found and the failure messages of the database back-ends.
#include "sql/sql-row.h"

#include <string.h>

namespace axo::sql {

void Row::clear() {
  forget_password();
  for (bool& p : present_) p = false;
}

bool Row::set(int column, const char* text, size_t len) {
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
  if (text_[0].s != nullptr) explicit_bzero(text_[0].s, text_[0].size);
  text_[0].len = 0;
}

void Reporter::fail(const char* what, const char* detail) {
  if (reported_) return;
  reported_ = true;
  msg_error(what, detail != nullptr ? ": " : nullptr, detail, nullptr, nullptr, nullptr, 0);
}

const char* one_line(const char* message) {
  static str line;
  if (message == nullptr || !str_copys(&line, message)) return message;
  while (line.len > 0 && (line.s[line.len - 1] == '\n' || line.s[line.len - 1] == ' '))
    str_truncate(&line, line.len - 1);
  // A message of several lines is one line here: the log keeps one line per event.
  str_subst(&line, '\n', ' ');
  return line.s;
}

}  // namespace axo::sql
