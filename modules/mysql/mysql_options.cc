// The client option file's lines, as the connector reads them.
#include "modules/mysql/mysql_options.h"

namespace axo::mysql {
namespace {

// Returns a view into the same bytes, without copying. Dropping "\r" lets files with CRLF line
// ends pass.
std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool option_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-'))
      return false;
  return true;
}

}  // namespace

OptionsCheck check_options(std::string_view content) {
  bool in_group = false;
  bool client = false;
  uint32_t number = 0;
  while (!content.empty()) {
    const size_t end = content.find('\n');
    std::string_view line = trim(content.substr(0, end));
    // A last line without a newline empties the view, which ends the loop.
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    ++number;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      // The test of the last byte comes first: for a lone "[" it stops the evaluation before
      // size() - 2 can wrap around.
      if (line.back() != ']' || trim(line.substr(1, line.size() - 2)).empty())
        return {false, number, "a group name must stand between [ and ]"};
      in_group = true;
      // Once seen, the group stays seen, whatever groups follow.
      client |= trim(line.substr(1, line.size() - 2)) == "client";
      continue;
    }
    if (line[0] == '!') {
      // Included files are not opened here, so a [client] group found only in one of them does not
      // count.
      if (line.starts_with("!include ") || line.starts_with("!includedir ")) continue;
      return {false, number, "only !include and !includedir may start with '!'"};
    }
    if (!in_group) return {false, number, "an option before the first [group]"};
    // Without "=", find() gives npos and the whole line must be a name, so a bare option passes
    // while "user name" fails for its space.
    if (!option_name(trim(line.substr(0, line.find('=')))))
      return {false, number, "not an option name, nor one followed by '='"};
  }
  if (!client) return {false, 0, "there is no [client] group"};
  return {true, 0, nullptr};
}

}  // namespace axo::mysql
