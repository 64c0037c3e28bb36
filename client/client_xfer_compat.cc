// The older calling form of the transports: one buffer holds the request on entry and the
// response on return.
#include <string.h>

#include "axo/client_common.h"

namespace {

using Transport = int (*)(const char*, const axo_packet*, axo_packet*) noexcept;

int wrapper(Transport transport, const char* address, unsigned char* buffer, uint32_t* length) {
  // A length past the buffer would copy from beyond it: such a request cannot be sent.
  if (*length > AXO_MESSAGE_MAX) {
    *length = 0;
    return ERR_GENERAL;
  }
  axo_packet request, response;
  request.length = *length;
  memcpy(request.data, buffer, *length);
  response.length = 0;
  const int status = transport(address, &request, &response);
  memcpy(buffer, response.data, response.length);
  *length = response.length;
  return status;
}

}  // namespace

extern "C" {

int axo_xfer_command(const char* address, unsigned char* buffer, uint32_t* length) noexcept {
  return wrapper(axo_xfer_command_packets, address, buffer, length);
}

int axo_xfer_local(const char* address, unsigned char* buffer, uint32_t* length) noexcept {
  return wrapper(axo_xfer_local_packets, address, buffer, length);
}

int axo_xfer_udp(const char* address, unsigned char* buffer, uint32_t* length) noexcept {
  return wrapper(axo_xfer_udp_packets, address, buffer, length);
}

}  // extern "C"
