// axo-saslauthd on the serving layer: one request per connection, within a time budget.
#ifndef AXO_FRONTS_SASLAUTHD_SASLAUTHD_SERVER_H
#define AXO_FRONTS_SASLAUTHD_SASLAUTHD_SERVER_H

#include <stdint.h>

namespace axo::saslauthd {

// How long a client has to send its request, and again to take the reply, unless
// AXO_LOCAL_TIMEOUT says otherwise (as for the local-socket modules).
constexpr int64_t kDefaultBudgetMs = 1000;

// The program: the socket path its one argument. Returns the exit status.
[[nodiscard]] int run(int argc, char** argv) noexcept;

}  // namespace axo::saslauthd

#endif
