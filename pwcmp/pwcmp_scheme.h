// Stored values in the form that directories keep them: "{SCHEME}" and the value of that scheme
// ("{SSHA}...", "{CRYPT}$6$..."), or a value without a prefix, which is the password itself.
// Stateless: no method needs to be selected.
#ifndef AXO_PWCMP_PWCMP_SCHEME_H
#define AXO_PWCMP_PWCMP_SCHEME_H

#include <string_view>

namespace axo::pwcmp {

enum class SchemeMatch {
  kMatch,
  kMismatch,  // also a value of a known scheme that does not decode
  kUnknown,   // a scheme this cannot check: no password can match it
  kError,     // nothing was checked: the hashing library (crypt, Argon2) could not be loaded
};

// Checks `password` against `stored`, both NUL-terminated. Schemes (letter case aside):
//   {CRYPT}      the system's crypt with the value as setting; Argon2 values as in crypt_check
//   {ARGON2}     an encoded Argon2 value only
//   {SHA}        base64 of the SHA-1 digest of the password
//   {SSHA}, {SSHA256}, {SSHA512}
//                base64 of the SHA-1 (SHA-256, SHA-512) digest of the password followed by the
//                salt, then the salt (at least one byte)
//   {CLEARTEXT}  the password itself, as is a value without a prefix (or with no closing brace)
// Digests are compared in the same time wherever they differ. On kUnknown, *scheme (when not
// null) holds the scheme's name between the braces, a view into `stored`.
[[nodiscard]] SchemeMatch scheme_matches(const char* password, const char* stored,
                                         std::string_view* scheme) noexcept;

// The password itself when `stored` holds it in plain form ({CLEARTEXT} or no prefix): true with
// *plain pointing into `stored`. False for every hashed form.
[[nodiscard]] bool scheme_plain(const char* stored, const char** plain) noexcept;

}  // namespace axo::pwcmp

#endif
