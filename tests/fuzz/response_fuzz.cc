// libFuzzer target: any bytes as a protocol-2 response, checked against random bytes taken from
// the input's head. An accepted response must yield a table whose every value lies inside the
// response and ends with a NUL there.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <array>

#include "client/v2client_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t n = data[0] % 9 < size - 1 ? data[0] % 9 : size - 1;
  const uint8_t* random = data + 1;
  size_t c = size - 1 - n;
  if (c > AXO_MESSAGE_MAX) c = AXO_MESSAGE_MAX;
  std::array<unsigned char, AXO_MESSAGE_MAX> response;
  memcpy(response.data(), data + 1 + n, c);
  std::array<axo::client::FactEntry, axo::client::kFactTable> table;
  if (axo::client::read_response(std::span(response.data(), c), std::span(random, n), table) != 0)
    return 0;
  for (size_t k = 0; table[k].number != 0; ++k) {
    if (k + 1 >= table.size() || table[k].offset >= c) abort();
    if (memchr(response.data() + table[k].offset, 0, c - table[k].offset) == nullptr) abort();
  }
  return 0;
}
