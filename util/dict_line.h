// The line syntax of the dictionary files, apart from any file: a function of the line's bytes.
#ifndef AXO_UTIL_DICT_LINE_H
#define AXO_UTIL_DICT_LINE_H

#include <string_view>

namespace axo::util {

enum class DictLine { kSkip, kEntry, kMalformed };

// Reads one line (without its line feed). Blanks (space, tab, carriage return) around the line
// are dropped; an empty line or one that begins with '#' is skipped. With `sep` 0 the whole line
// is the key; otherwise the line splits at the first `sep` into key and value, each without the
// blanks next to the separator, and a line without `sep` is malformed. The views point into
// `line`.
DictLine dict_parse_line(std::string_view line, char sep, std::string_view* key,
                         std::string_view* value);

}  // namespace axo::util

#endif
