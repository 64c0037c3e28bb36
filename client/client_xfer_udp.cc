// The UDP transport: the request as one datagram to HOST:PORT, sent again after waits of 2, 4, 8
// and 16 seconds of silence; the reply is the first datagram that comes from that address and
// port. A fresh socket per call, so a late reply can never answer a later request.
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include "axo/client_common.h"
#include "client/client_fd.h"
#include "util/clock.h"
#include "util/resolve.h"

namespace {

constexpr int kSends = 4;
constexpr int64_t kFirstWaitMs = 2000;

// HOST as a NUL-terminated text for the resolver; kept and reused from call to call.
str host;

// Splits HOST:PORT and resolves HOST. ERR_GENERAL for a malformed address or an unknown host.
[[nodiscard]] int parse_address(const char* address, unsigned char ip[4], uint16_t* port) {
  const char* colon = strchr(address, ':');
  if (colon == nullptr) return ERR_GENERAL;
  if (!str_copyb(&host, address, static_cast<uint32_t>(colon - address))) return ERR_IO;
  // Digits only; an empty PORT reads as 0. A number past 65535 would wrap onto another port.
  uint64_t number = 0;
  const char* end = strtou(colon + 1, &number);
  if (*end != 0 || number > 65535) return ERR_GENERAL;
  if (!axo::util::resolve_ipv4(host.s, ip)) return ERR_GENERAL;
  *port = static_cast<uint16_t>(number);
  return 0;
}

}  // namespace

extern "C" int axo_xfer_udp_packets(const char* address, const axo_packet* request,
                                    axo_packet* response) noexcept {
  unsigned char ip[4];
  uint16_t port;
  if (const int status = parse_address(address, ip, &port); status != 0) return status;
  axo::client::UniqueFd sock(socket_udp());
  if (!sock.valid()) return ERR_IO;

  int64_t wait_ms = kFirstWaitMs;
  for (int sends = 1;; ++sends, wait_ms *= 2) {
    const int sent = socket_send4(sock.get(), reinterpret_cast<const char*>(request->data),
                                  request->length, ip, port);
    if (sent < 0 || static_cast<uint32_t>(sent) != request->length) return ERR_IO;
    const int64_t deadline = axo::util::monotonic_ms() + wait_ms;
    for (;;) {
      const int64_t left = deadline - axo::util::monotonic_ms();
      pollfd ready = {sock.get(), POLLIN, 0};
      const int r = iopoll_restart(&ready, 1, left < 0 ? 0 : left);
      if (r < 0) return ERR_IO;
      if (r == 0) break;
      unsigned char from_ip[4];
      uint16_t from_port;
      const int n = socket_recv4(sock.get(), reinterpret_cast<char*>(response->data),
                                 AXO_MESSAGE_MAX, from_ip, &from_port);
      if (n < 0) return ERR_IO;
      // Anyone may send to our port; only the module's datagram is its answer.
      if (memcmp(from_ip, ip, 4) != 0 || from_port != port) continue;
      response->length = static_cast<uint32_t>(n);
      return 0;
    }
    if (sends == kSends) return ERR_IO;
  }
}
