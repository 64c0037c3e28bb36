// Reading a protocol-2 response: the checks that make it well-formed and the table of its facts,
// read in place. Pure, so that the rules can be tested and fuzzed without a module.
#ifndef AXO_CLIENT_V2CLIENT_RESPONSE_H
#define AXO_CLIENT_V2CLIENT_RESPONSE_H

#include <stdint.h>
#include <string.h>

#include <span>

#include "axo/protocol.h"

namespace axo::client {

// One fact of the table: its number and the position of its value in the response.
struct FactEntry {
  uint32_t number;
  uint32_t offset;
};

// A response of 512 bytes holds at most 254 facts (two bytes each at least, after the status,
// the count and before the terminator); one more entry closes the table.
constexpr size_t kFactTable = 256;

// Checks `response` against the random bytes sent: at least 3 bytes, the count and the bytes
// echoed, a final 0, every fact inside. Then records each fact in `table` (closed by number 0)
// and overwrites its number byte with a NUL, which ends the value before it: every value becomes
// a NUL-terminated text in place. ERR_BAD_MODULE_DATA leaves the response and table untouched.
[[nodiscard]] inline int read_response(std::span<unsigned char> response,
                                       std::span<const unsigned char> random,
                                       std::span<FactEntry, kFactTable> table) {
  const size_t c = response.size();
  const size_t n = random.size();
  if (c < 3 || c > AXO_MESSAGE_MAX) return ERR_BAD_MODULE_DATA;
  if (response[1] != n || c < n + 3) return ERR_BAD_MODULE_DATA;
  if (n != 0 && memcmp(response.data() + 2, random.data(), n) != 0) return ERR_BAD_MODULE_DATA;
  if (response[c - 1] != 0) return ERR_BAD_MODULE_DATA;
  // Byte c - 1 is 0, so the walk stops there at the latest.
  for (size_t p = 2 + n; response[p] != 0; p += 2 + size_t{response[p + 1]})
    if (p + 2 + response[p + 1] > c - 1) return ERR_BAD_MODULE_DATA;

  size_t k = 0;
  for (size_t p = 2 + n; response[p] != 0;) {
    const size_t len = response[p + 1];
    table[k++] = {response[p], static_cast<uint32_t>(p + 2)};
    response[p] = 0;
    p += 2 + len;
  }
  table[k] = {0, 0};
  return 0;
}

}  // namespace axo::client

#endif
