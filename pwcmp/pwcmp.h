// Password comparison for the modules that hold stored passwords: plain equality, the system's
// crypt, or an external comparison program that serves every check of the process in turn.
// Process-wide state, one check at a time.
#ifndef AXO_MODULES_PWCMP_PWCMP_H
#define AXO_MODULES_PWCMP_PWCMP_H

#include <string_view>

#include "axo/nub.h"

extern "C" {

// Selects the method for the life of the process. A null or empty text or "plain" compares the
// texts; "crypt" hashes the password with the stored value as setting, so every scheme that the
// system's crypt knows is accepted; any other text names a comparison program, searched along
// PATH, which is started here with a pipe as its standard input and another as its standard output.
// Returns 1 when the method is ready. Returns 0 with errno set when the pipes or the process could
// not be had; no method is selected then. A program that exists but cannot be executed is not
// noticed here: its first check gives -1. A method selected earlier is released first.
[[nodiscard]] int pwcmp_start(const char* method) noexcept;

// Compares the password a client presented with the value stored for the account, both
// NUL-terminated. Returns 0 on a match, 1 on a mismatch (also when crypt cannot use the stored
// value), -1 when no comparison was possible: no method selected, the comparison program could
// not be written to or did not answer one byte, or the library of the crypt method (crypt, or
// Argon2 for an Argon2 value) could not be loaded. A program that has gone gives -1; it never ends
// the caller by SIGPIPE. Callers answer -1 with ERR_IO | ERR_FATAL, 1 with ERR_PERMANENT.
//
// The program receives the password, a NUL, the stored value and a NUL, and answers one byte:
// 0x00 for a match, anything else for a mismatch.
[[nodiscard]] int pwcmp_check(const char* password, const char* stored) noexcept;

// Releases the method. A comparison program sees the end of its input and is waited for (the wait
// also returns when the program is stopped). Afterwards no method is selected.
void pwcmp_stop() noexcept;

}  // extern "C"

namespace axo::pwcmp {

// 0 when `password` hashes to `hash` with the system's crypt, `hash` serving as the setting; 1 when
// it does not, also when crypt cannot use the stored value ("*", "!", an unknown scheme). A value
// that starts "$argon2id$", "$argon2i$" or "$argon2d$" is verified with the Argon2 library instead.
// Either library is loaded on the first check that needs it: -1 when it cannot be, since nothing
// was checked (callers answer ERR_IO, never ERR_PERMANENT).
[[nodiscard]] int crypt_check(const char* password, const char* hash) noexcept;

// True when the selected method compares plain texts: the stored value is the password itself.
[[nodiscard]] bool stores_plain() noexcept;

// ---- Challenge-response credentials (pwcmp_response.cc). ----
// A request that carries no password may carry a response to a challenge instead: the challenge
// (CRED_CHALLENGE), the response (CRED_RESPONSE) and its type (CRED_RESPONSE_TYPE). The one type
// checked is "CRAM-MD5" (any letter case): the response is the 16-byte HMAC-MD5 of the challenge
// keyed with the password. It can only be checked where the password is held in plain form.

// 0 when `response` is the HMAC-MD5 of `challenge` keyed with `password`, 1 when it is not; the
// comparison takes the same time wherever the bytes differ. -1 when the hashing library (Nettle),
// loaded on the first check, cannot be.
[[nodiscard]] int cram_md5_check(std::string_view password, std::string_view challenge,
                                 std::string_view response) noexcept;

// The status of the challenge-response credentials in `credentials` (the module's slots, indexed
// by credential number) checked against `password`, the account's password in plain form: 0 for a
// match, ERR_PERMANENT for a mismatch (a response of any length but 16 bytes included), ERR_IO
// when the hashing library cannot be loaded, and
// ERR_NO_CREDENTIAL when there is nothing this can check: no challenge or no response, a type
// other than CRAM-MD5, or a null `password` (only a hash of it is known).
[[nodiscard]] int check_response_with(const str* credentials, const char* password) noexcept;

// The same for `stored`, the value held for the account as the selected method reads it: only the
// plain method holds the password itself, so with crypt or a comparison program (or no method) the
// answer is ERR_NO_CREDENTIAL.
[[nodiscard]] int check_response(const str* credentials, const char* stored) noexcept;

}  // namespace axo::pwcmp

#endif
