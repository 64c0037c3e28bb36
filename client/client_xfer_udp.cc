// The UDP transport: the request as one datagram to HOST:PORT, sent again after waits of 2, 4, 8
// and 16 seconds of silence; the reply is the first datagram that comes from that address and
// port. A fresh socket per call, so a late reply can never answer a later request. HOST is an IPv4
// or IPv6 address or a host name; an IPv6 address goes in brackets: [::1]:PORT.
#include <errno.h>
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

// Splits HOST:PORT (HOST ends at the first colon, or at the "]" of a bracketed IPv6 address) and
// resolves HOST. ERR_GENERAL for a malformed address or an unknown host.
[[nodiscard]] int parse_address(const char* address, axo::util::InetAddress* module) {
  const char* host_end = address[0] == '[' ? strchr(address, ']') : strchr(address, ':');
  if (host_end == nullptr) return ERR_GENERAL;
  if (address[0] == '[') ++host_end;
  if (*host_end != ':') return ERR_GENERAL;
  if (!str_copyb(&host, address, static_cast<uint32_t>(host_end - address))) return ERR_IO;
  // Digits only; an empty PORT reads as 0. A number past 65535 would wrap onto another port.
  uint64_t number = 0;
  const char* end = strtou(host_end + 1, &number);
  if (*end != 0 || number > 65535) return ERR_GENERAL;
  if (!axo::util::resolve_inet(host.s, static_cast<uint16_t>(number), module)) return ERR_GENERAL;
  return 0;
}

}  // namespace

extern "C" int axo_xfer_udp_packets(const char* address, const axo_packet* request,
                                    axo_packet* response) noexcept {
  axo::util::InetAddress module;
  if (const int status = parse_address(address, &module); status != 0) return status;
  axo::client::UniqueFd sock(socket(module.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return ERR_IO;

  int64_t wait_ms = kFirstWaitMs;
  for (int sends = 1;; ++sends, wait_ms *= 2) {
    ssize_t sent;
    while ((sent = sendto(sock.get(), request->data, request->length, 0, module.get(),
                          module.length)) < 0 &&
           errno == EINTR) {
    }
    if (sent < 0 || static_cast<uint32_t>(sent) != request->length) return ERR_IO;
    const int64_t deadline = axo::util::monotonic_ms() + wait_ms;
    for (;;) {
      const int64_t left = deadline - axo::util::monotonic_ms();
      pollfd ready = {sock.get(), POLLIN, 0};
      const int r = iopoll_restart(&ready, 1, left < 0 ? 0 : left);
      if (r < 0) return ERR_IO;
      if (r == 0) break;
      sockaddr_storage from;
      socklen_t from_length = sizeof from;
      const ssize_t n = recvfrom(sock.get(), response->data, AXO_MESSAGE_MAX, 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ERR_IO;
      // Anyone may send to our port; only the module's datagram is its answer.
      if (!axo::util::same_endpoint(from, module.storage)) continue;
      response->length = static_cast<uint32_t>(n);
      return 0;
    }
    if (sends == kSends) return ERR_IO;
  }
}
