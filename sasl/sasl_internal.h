// What the units of the SASL library share: the mechanisms' start operations named by the table,
// the checks on byte ranges, and the end of an exchange. Single-threaded, like the library.
#ifndef AXO_SASL_SASL_INTERNAL_H
#define AXO_SASL_SASL_INTERNAL_H

#include <string_view>

#include "axo/sasl.h"

extern "C" {
int sasl_plain_start(sasl_exchange* exchange, const str* initial, str* challenge) noexcept;
int sasl_login_start(sasl_exchange* exchange, const str* initial, str* challenge) noexcept;
int sasl_cram_md5_start(sasl_exchange* exchange, const str* initial, str* challenge) noexcept;
}

namespace axo::sasl {

inline std::string_view view(const str* s) { return {s->s, s->len}; }

// The text of a byte range up to its first NUL, as a NUL-terminated text would read it.
inline std::string_view text_of(std::string_view bytes) {
  return bytes.substr(0, bytes.find('\0'));
}

// Wipes a string's storage and releases it; the string is empty afterwards.
void forget(str* s) noexcept;

// Every call that runs an exchange returns through this: a result other than SASL_CONTINUE ends
// the exchange, which releases the record's strings (wiped) and its step.
[[nodiscard]] int finish(sasl_exchange* exchange, int result) noexcept;

// Puts `bytes` in the challenge buffer: SASL_CONTINUE with `next` as the record's step, or
// SASL_UNAVAILABLE when memory runs out.
[[nodiscard]] int ask(sasl_exchange* exchange, std::string_view bytes, str* challenge,
                      int (*next)(sasl_exchange*, const str*, str*) noexcept) noexcept;

// The checks of the mechanisms (sasl_authenticate.cc), on texts that need not end with a NUL.
[[nodiscard]] int check_plain(const sasl_exchange* exchange, std::string_view account,
                              std::string_view password) noexcept;
[[nodiscard]] int check_cram(const sasl_exchange* exchange, std::string_view account,
                             std::string_view mechanism, std::string_view challenge,
                             std::string_view response) noexcept;

// The CRAM-MD5 challenge "<pid.seconds.microseconds@domain>", the microseconds always six digits.
[[nodiscard]] bool cram_challenge(str* out, int64_t pid, uint64_t seconds, uint64_t microseconds,
                                  const char* domain) noexcept;

}  // namespace axo::sasl

#endif
