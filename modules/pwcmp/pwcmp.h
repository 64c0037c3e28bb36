// Password comparison for the modules that hold stored passwords: plain equality, the system's
// crypt, or an external comparison program that serves every check of the process in turn.
// Process-wide state, one check at a time.
#ifndef AXO_MODULES_PWCMP_PWCMP_H
#define AXO_MODULES_PWCMP_PWCMP_H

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
// value), -1 when no comparison was possible: no method selected, or the comparison program could
// not be written to or did not answer one byte. A program that has gone gives -1; it never ends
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

// True when `password` hashes to `hash` with the system's crypt, `hash` serving as the setting;
// false also when crypt cannot use the stored value ("*", "!", an unknown scheme). A value that
// starts "$argon2id$", "$argon2i$" or "$argon2d$" is verified with the Argon2 library instead.
[[nodiscard]] bool crypt_matches(const char* password, const char* hash) noexcept;

}  // namespace axo::pwcmp

#endif
