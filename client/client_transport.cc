// Transport selection: the prefix of a module name picks the transport, the rest is its address.
#include "client/client_transport.h"

#include <string.h>

namespace axo::client {

namespace {

constexpr char kUdp[] = "axo-udp:";
constexpr char kLocal[] = "axo-local:";
constexpr char kCommand[] = "axo-command:";

// The address after `prefix`, or null when the name does not start with it.
const char* after(const char* name, const char* prefix, size_t len) {
  return strncmp(name, prefix, len) == 0 ? name + len : nullptr;
}

}  // namespace

bool names_udp(const char* name) { return after(name, kUdp, sizeof kUdp - 1) != nullptr; }

int exchange(const char* name, const axo_packet* request, axo_packet* response, Purpose purpose) {
  if (const char* address = after(name, kUdp, sizeof kUdp - 1))
    return axo_xfer_udp_packets(address, request, response);
  if (const char* address = after(name, kLocal, sizeof kLocal - 1))
    return axo_xfer_local_packets(address, request, response);
  // The socket transports carry only the request: what the request holds is all that decides.
  if (const char* address = after(name, kCommand, sizeof kCommand - 1))
    return xfer_command(address, request, response, purpose);
  return xfer_command(name, request, response, purpose);
}

}  // namespace axo::client
