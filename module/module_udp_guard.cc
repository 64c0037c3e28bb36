// Which datagrams the UDP server answers: none that no client sends, and none from the server
// itself, so that no forged datagram can start an endless exchange of replies. Process-wide state:
// the address the socket is bound to.
#include "module/module_udp_guard.h"

#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "util/fd.h"

namespace {

sockaddr_in own = {};  // network order; port 0 until noted

// Whether `ip` is an address of this host: one that a socket here can be bound to.
bool local_address(const unsigned char ip[4]) {
  sockaddr_in probe = {};
  probe.sin_family = AF_INET;
  memcpy(&probe.sin_addr, ip, 4);
  const axo::util::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  return fd.valid() && bind(fd.get(), reinterpret_cast<const sockaddr*>(&probe), sizeof probe) == 0;
}

bool from_self(const unsigned char ip[4], uint16_t port) {
  if (own.sin_port == 0 || htons(port) != own.sin_port) return false;
  if (own.sin_addr.s_addr != htonl(INADDR_ANY)) return memcmp(ip, &own.sin_addr, 4) == 0;
  // Bound to every address of the host: only a datagram that carries our port is looked into.
  return local_address(ip);
}

}  // namespace

namespace axo::module {

void udp_note_own_address(int sock) {
  socklen_t len = sizeof own;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&own), &len) != 0 || own.sin_family != AF_INET)
    own = {};
}

bool udp_may_answer(const unsigned char* datagram, uint32_t len, const unsigned char ip[4],
                    uint16_t port) {
  if (len > 0 && datagram[0] != 1 && datagram[0] != 2) return false;
  return !from_self(ip, port);
}

}  // namespace axo::module
