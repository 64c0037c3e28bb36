// The dictionary files' line syntax.
#include "util/dict_line.h"

namespace axo::util {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Emptiness is tested first because front and back of an empty view are undefined.
std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

DictLine dict_parse_line(std::string_view line, char sep, std::string_view* key,
                         std::string_view* value) {
  // Trimming comes before the '#' test, so an indented comment is skipped too.
  line = trim(line);
  if (line.empty() || line.front() == '#') return DictLine::kSkip;
  if (sep == 0) {
    *key = line;
    *value = {};
    return DictLine::kEntry;
  }
  // Later separators belong to the value: with '=', "a = b=c" gives "a" and "b=c".
  const size_t at = line.find(sep);
  if (at == std::string_view::npos) return DictLine::kMalformed;
  *key = trim(line.substr(0, at));
  *value = trim(line.substr(at + 1));
  return DictLine::kEntry;
}

}  // namespace axo::util
