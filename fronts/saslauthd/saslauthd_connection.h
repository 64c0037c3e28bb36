// One connection of the password-check socket: one request, one reply, then the connection ends.
// Bytes in, bytes out; the check may block on a module. The request's bytes, password and all, stay
// with the caller (the serving loop keeps them and wipes them when it drops them).
#ifndef AXO_FRONTS_SASLAUTHD_SASLAUTHD_CONNECTION_H
#define AXO_FRONTS_SASLAUTHD_SASLAUTHD_CONNECTION_H

#include <string_view>

#include "axo/nub.h"

namespace axo::saslauthd {

// The reply to `bytes`, everything the client sent so far, checked through `modules`. True once
// the connection is to end with the reply in `out`: the request is whole (bytes after it are not
// looked at) or malformed, or the client ended its side (`end`) before its request was whole. False
// while the request is not whole yet, and for a client that ended its side having sent nothing
// (a probe): it gets no reply.
[[nodiscard]] bool answer(const char* modules, std::string_view bytes, bool end, str* out) noexcept;

}  // namespace axo::saslauthd

#endif
