// The authentication socket's process-wide settings and its connections: a session of the line
// protocol on libaxo-sasl, with the greeting that opens it. Single-threaded.
#ifndef AXO_FRONTS_AUTHD_AUTHD_CONNECTION_H
#define AXO_FRONTS_AUTHD_AUTHD_CONNECTION_H

#include <stdint.h>

#include "fronts/authd/authd_session.h"

namespace axo::authd {

// How long a client has to answer a challenge, unless AXO_AUTH_TIMEOUT says otherwise.
constexpr int64_t kDefaultBudgetMs = 60000;

// Reads the settings and builds the mechanism list (libaxo-sasl's variables). Returns 0, or
// ERR_CONFIG after a message when no mechanism is enabled or AXO_AUTH_TIMEOUT is not a number of
// milliseconds from 1 to 2^31-1.
[[nodiscard]] int configure() noexcept;

// The budget of an exchange, as configure() read it.
[[nodiscard]] int64_t budget() noexcept;

// Runs in each process that serves, before it serves: its process id is what greetings name.
// Returns 0.
int serving() noexcept;

// A budget in milliseconds: a decimal number from 1 to 2^31-1, nothing else; -1 otherwise.
[[nodiscard]] int64_t parse_budget(const char* text) noexcept;

class Connection {
 public:
  Connection() noexcept;
  // Appends the greeting, which the server sends as soon as the client connects.
  [[nodiscard]] bool open(str* out) noexcept;
  [[nodiscard]] Flow input(std::string_view bytes, int64_t now_ms, str* out) noexcept {
    return session_.input(bytes, now_ms, out);
  }
  [[nodiscard]] int64_t deadline() const noexcept { return session_.deadline(); }
  [[nodiscard]] Flow expire(int64_t now_ms, str* out) noexcept {
    return session_.expire(now_ms, out);
  }

 private:
  Session session_;
};

}  // namespace axo::authd

#endif
