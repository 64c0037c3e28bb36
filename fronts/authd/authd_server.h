// axo-authd on the serving layer: each connection a session of the line protocol, its deadline
// the earliest thing it waits for.
#ifndef AXO_FRONTS_AUTHD_AUTHD_SERVER_H
#define AXO_FRONTS_AUTHD_AUTHD_SERVER_H

#include <stdint.h>

namespace axo::authd {

// How long a connection may stay open with nothing in flight (Postfix keeps its connection for
// the life of an smtpd process and connects again when it finds it closed).
constexpr int64_t kIdleMs = 600000;

// The program: the socket path its one argument. Returns the exit status.
[[nodiscard]] int run(int argc, char** argv) noexcept;

}  // namespace axo::authd

#endif
