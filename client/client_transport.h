// Choosing a transport by the prefix of a module name, shared by both protocol versions, and what
// a request is for: a lookup may be answered without a password, a password check never.
#ifndef AXO_CLIENT_CLIENT_TRANSPORT_H
#define AXO_CLIENT_CLIENT_TRANSPORT_H

#include "axo/client_common.h"

namespace axo::client {

// kAny: the generic calls, which send AXO_LOOKUP_SECRET (protocol 2) and pass it on to a
// command-mode module with the rest of the environment, so that callers can do lookups.
// kCheck: credentials that the caller asks to have checked. No module may answer them in lookup
// mode: no lookup secret goes with the request, and a command-mode module starts without
// AXO_LOOKUP_SECRET in its environment, so it always checks; a socket module that runs in lookup
// mode with a secret refuses the request for want of it (ERR_NO_CREDENTIAL).
enum class Purpose { kAny, kCheck };

// The name of the lookup secret's variable.
inline constexpr char kLookupSecretVariable[] = "AXO_LOOKUP_SECRET";

// True when the name selects the UDP transport.
bool names_udp(const char* name);

// Carries `request` to the module `name` through the transport its prefix selects ("axo-udp:",
// "axo-local:", "axo-command:", none: a program) and fills `response`. The transport's result:
// 0, or ERR_GENERAL / ERR_IO with the response meaningless.
[[nodiscard]] int exchange(const char* name, const axo_packet* request, axo_packet* response,
                           Purpose purpose);

// The command transport (axo_xfer_command_packets) for a request of `purpose`.
[[nodiscard]] int xfer_command(const char* address, const axo_packet* request, axo_packet* response,
                               Purpose purpose);

}  // namespace axo::client

#endif
