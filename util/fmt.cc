// Decimal numbers without the C library's locale and sign handling.
#include "axo/nub.h"

extern "C" {

// Converts between uint64_t and plain decimal digits; the formatter writes no NUL and, given a
// null buffer, only counts the digits.
uint32_t fmt_udec(char* buf, uint64_t value) noexcept {
  uint32_t n = 1;
  for (uint64_t v = value; v >= 10; v /= 10) ++n;
  if (buf != nullptr)
    for (uint32_t i = n; i-- > 0; value /= 10) buf[i] = static_cast<char>('0' + value % 10);
  return n;
}

const char* strtou(const char* text, uint64_t* value) noexcept {
  uint64_t v = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    // Tested before multiplying, so v cannot wrap; overflow returns text, as no digits would, and
    // leaves *value untouched.
    if (v > (UINT64_MAX - digit) / 10) return text;
    v = v * 10 + digit;
  }
  if (p != text) *value = v;
  return p;
}

}  // extern "C"
