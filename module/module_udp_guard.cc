// Which datagrams the UDP server answers: none that no client sends, and none from the server
// itself, so that no forged datagram can start an endless exchange of replies. Process-wide state:
// the address the socket is bound to.
#include "module/module_udp_guard.h"

#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "util/fd.h"
#include "util/resolve.h"

namespace {

sockaddr_storage own = {};  // family AF_UNSPEC until noted

uint16_t port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(a).sin_port;
  if (a.ss_family == AF_INET6) return reinterpret_cast<const sockaddr_in6&>(a).sin6_port;
  return 0;
}

bool any_address(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr == htonl(INADDR_ANY);
  return a.ss_family == AF_INET6 &&
         IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
}

// Whether `from` holds an address of this host: one that a socket here can be bound to.
bool local_address(const sockaddr_storage& from) {
  sockaddr_storage probe = from;
  socklen_t len;
  if (probe.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(probe).sin_port = 0;
    len = sizeof(sockaddr_in);
  } else {
    reinterpret_cast<sockaddr_in6&>(probe).sin6_port = 0;
    len = sizeof(sockaddr_in6);
  }
  const axo::util::UniqueFd fd(socket(probe.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  return fd.valid() && bind(fd.get(), reinterpret_cast<const sockaddr*>(&probe), len) == 0;
}

bool from_self(const sockaddr_storage& from) {
  const uint16_t port = port_of(own);
  if (port == 0 || port_of(from) != port) return false;
  // Bound to every address of the host: only a datagram that carries our port is looked into.
  // An IPv6 socket bound so takes IPv4 senders too, as mapped addresses, which a probe binds.
  if (any_address(own)) return local_address(from);
  return axo::util::same_endpoint(from, own);
}

}  // namespace

namespace axo::module {

void udp_note_own_address(int sock) {
  socklen_t len = sizeof own;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&own), &len) != 0 ||
      (own.ss_family != AF_INET && own.ss_family != AF_INET6))
    own = {};
}

bool udp_may_answer(const unsigned char* datagram, uint32_t len, const sockaddr_storage& from) {
  if (len > 0 && datagram[0] != 1 && datagram[0] != 2) return false;
  return !from_self(from);
}

}  // namespace axo::module
