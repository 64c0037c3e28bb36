// Request decoding: the bytes of one request to the credentials it carries. Pure: the caller
// decides where a credential goes, so the rules can be tested and fuzzed without the library state.
#ifndef AXO_MODULE_MODULE_DECODE_H
#define AXO_MODULE_MODULE_DECODE_H

#include <cstdint>
#include <span>
#include <string_view>

#include "axo/protocol.h"

namespace axo::module {

// Calls store(slot, value) for each credential to keep, in request order; store returns 0 when
// it could keep the value. Returns 0, ERR_BAD_CLIENT_DATA for a malformed request, or ERR_IO
// when store failed. `secret_mode` sends the third protocol-1 string to the secret slot.
template <typename Store>
int decode_request(std::span<const unsigned char> req, bool secret_mode, Store&& store) {
  const size_t c = req.size();
  auto value = [&](size_t at, size_t len) {
    return std::string_view(reinterpret_cast<const char*>(req.data()) + at, len);
  };
  if (c == 0) return ERR_BAD_CLIENT_DATA;

  if (req[0] == 2) {
    if (c < 3) return ERR_BAD_CLIENT_DATA;
    size_t p = 2 + size_t{req[1]};
    while (p + 2 < c) {
      const unsigned number = req[p];
      const size_t len = req[p + 1];
      if (p + 2 + len > c) return ERR_BAD_CLIENT_DATA;
      if (number < AXO_CRED_SLOTS && store(number, value(p + 2, len)) != 0) return ERR_IO;
      p += 2 + len;
    }
    return p < c && req[p] == 0 ? 0 : ERR_BAD_CLIENT_DATA;
  }

  if (req[0] == 1) {
    size_t p = 1;
    // The next NUL-terminated string from p, or false when its NUL is missing.
    auto next = [&](std::string_view* out) {
      for (size_t i = p; i < c; ++i)
        if (req[i] == 0) {
          *out = value(p, i - p);
          p = i + 1;
          return true;
        }
      return false;
    };
    std::string_view account, domain, third;
    if (!next(&account) || !next(&domain)) return ERR_BAD_CLIENT_DATA;
    const bool has_third = c - p > 1;
    if (has_third && !next(&third)) return ERR_BAD_CLIENT_DATA;
    if (c - p != 1) return ERR_BAD_CLIENT_DATA;
    if (store(CRED_ACCOUNT, account) != 0) return ERR_IO;
    if (!domain.empty() && store(CRED_DOMAIN, domain) != 0) return ERR_IO;
    if (has_third && store(secret_mode ? CRED_SECRET : CRED_PASSWORD, third) != 0) return ERR_IO;
    return 0;
  }

  return ERR_BAD_CLIENT_DATA;
}

}  // namespace axo::module

#endif
