// Choosing a transport by the prefix of a module name, shared by both protocol versions.
#ifndef AXO_CLIENT_CLIENT_TRANSPORT_H
#define AXO_CLIENT_CLIENT_TRANSPORT_H

#include "axo/client_common.h"

namespace axo::client {

// True when the name selects the UDP transport.
bool names_udp(const char* name);

// Carries `request` to the module `name` through the transport its prefix selects ("axo-udp:",
// "axo-local:", "axo-command:", none: a program) and fills `response`. The transport's result:
// 0, or ERR_GENERAL / ERR_IO with the response meaningless.
[[nodiscard]] int exchange(const char* name, const axo_packet* request, axo_packet* response);

}  // namespace axo::client

#endif
