// One connection of the password-check socket: one request, one reply, then the connection ends.
// Bytes in, bytes out; the check runs inside input() and may block on a module.
#ifndef AXO_FRONTS_SASLAUTHD_SASLAUTHD_CONNECTION_H
#define AXO_FRONTS_SASLAUTHD_SASLAUTHD_CONNECTION_H

#include <stdint.h>
#include <string.h>

#include <string_view>

#include "axo/nub.h"
#include "fronts/saslauthd/saslauthd_request.h"

namespace axo::saslauthd {

class Connection {
 public:
  // `modules`: the module list every check goes to.
  explicit Connection(const char* modules) noexcept : modules_(modules) {}
  ~Connection() { explicit_bzero(buffer_, sizeof buffer_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Takes bytes the client sent; true once the reply is in `out` and the connection is to end
  // (a request whole or malformed). Bytes after a whole request are not read.
  [[nodiscard]] bool input(std::string_view bytes, str* out) noexcept;
  // The client ended its side (or ran out of time) before its request was whole: a connection
  // that sent something gets "NO" (true, the reply in `out`); one that sent nothing gets nothing.
  [[nodiscard]] bool truncated(str* out) noexcept;

 private:
  [[nodiscard]] bool answer(const Verdict& verdict, std::string_view service,
                            std::string_view account, str* out) noexcept;

  const char* const modules_;
  char buffer_[kRequestMax];
  uint32_t len_ = 0;
};

}  // namespace axo::saslauthd

#endif
