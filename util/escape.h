// Escaping bytes for a log line: control bytes, DEL and the backslash become \n, \t, \r, \\ or
// \xHH, so that one request stays one line and the log reads back unambiguously. Header only: the
// module servers' request log, the auth sockets' exchange log and boxkeep's trace write through it.
#ifndef AXO_UTIL_ESCAPE_H
#define AXO_UTIL_ESCAPE_H

#include <stddef.h>

namespace axo::util {

// The longest escaped form of one byte.
constexpr size_t kEscapedMax = 4;

// Appends `len` bytes of `bytes`, escaped, at `out`; stops before a byte whose escaped form would
// not fit below `end`. Returns the new end of the text.
inline char* put_escaped(char* out, const char* end, const char* bytes, size_t len) {
  constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c != 0x7F && c != '\\') {
      if (end - out < 1) break;
      *out++ = static_cast<char>(c);
      continue;
    }
    if (end - out < static_cast<ptrdiff_t>(kEscapedMax)) break;
    *out++ = '\\';
    switch (c) {
      case '\n':
        *out++ = 'n';
        break;
      case '\t':
        *out++ = 't';
        break;
      case '\r':
        *out++ = 'r';
        break;
      case '\\':
        *out++ = '\\';
        break;
      default:
        *out++ = 'x';
        *out++ = kHex[c >> 4];
        *out++ = kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace axo::util

#endif
