// Base64 as SASL profiles carry challenges and responses (RFC 4648, standard alphabet, padded).
#ifndef AXO_CLIENTS_SASLTEST_SASLTEST_BASE64_H
#define AXO_CLIENTS_SASLTEST_SASLTEST_BASE64_H

#include <string_view>

#include "axo/nub.h"

namespace axo::sasltest {

// Replaces `out` with the encoding of `bytes`. False when memory runs out.
[[nodiscard]] bool base64_encode(std::string_view bytes, str* out) noexcept;

// Replaces `out` with the bytes that `text` encodes. False, with `out` emptied, when `text` is
// not base64: a length that is not a multiple of four, a byte outside the alphabet, padding
// anywhere but in the last two places (or when memory runs out). The empty text decodes to nothing.
[[nodiscard]] bool base64_decode(std::string_view text, str* out) noexcept;

}  // namespace axo::sasltest

#endif
