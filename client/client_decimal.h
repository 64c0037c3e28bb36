// Fact values as numbers: decimal digits only, empty reading as 0, nothing that overflows.
#ifndef AXO_CLIENT_CLIENT_DECIMAL_H
#define AXO_CLIENT_CLIENT_DECIMAL_H

#include <stdint.h>

#include <string_view>

namespace axo::client {

// True with *value set when `text` is a number; *value untouched otherwise.
[[nodiscard]] inline bool parse_decimal(std::string_view text, uint64_t* value) {
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

}  // namespace axo::client

#endif
