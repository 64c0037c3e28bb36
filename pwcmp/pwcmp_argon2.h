// Argon2 hashes in the crypt method of the password comparison: values in the encoded form that
// the reference library writes ("$argon2id$v=19$m=...,t=...,p=...$salt$hash") are verified with
// that library; every other stored value stays with the system's crypt.
#ifndef AXO_MODULES_PWCMP_PWCMP_ARGON2_H
#define AXO_MODULES_PWCMP_PWCMP_ARGON2_H

namespace axo::pwcmp {

// True when the stored value names one of the Argon2 variants ("$argon2id$", "$argon2i$",
// "$argon2d$") and so belongs to argon2_check, not to crypt.
[[nodiscard]] bool is_argon2(const char* stored) noexcept;

// 0 when `password` hashes to the encoded Argon2 value `stored` with the variant, cost and salt
// that the value names, 1 when it does not. A value that cannot be decoded, or whose cost cannot be
// met (memory), is no match. -1 when the Argon2 library, loaded on the first check, cannot be.
[[nodiscard]] int argon2_check(const char* password, const char* stored) noexcept;

}  // namespace axo::pwcmp

#endif
