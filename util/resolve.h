// Name resolution and addresses for the datagram paths: the UDP server binds to what a text
// names and the UDP transport sends to it, over IPv4 or IPv6. Header only, so that libnub's C
// interface stays as it is.
#ifndef AXO_UTIL_RESOLVE_H
#define AXO_UTIL_RESOLVE_H

#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

namespace axo::util {

// An IPv4 or IPv6 address with its port, as the socket calls take it.
struct InetAddress {
  sockaddr_storage storage = {};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// True with `host` and `port` in *address. A host name or dotted address is looked up for IPv4
// first (its first address), as it always was, so that a name with both kinds keeps meaning its
// IPv4 address; then for IPv6, which takes an IPv6 address ("::1", "fe80::1%eth0") too. An IPv6
// address may come in brackets ("[::1]"). False when the text names neither.
[[nodiscard]] inline bool resolve_inet(const char* host, uint16_t port, InetAddress* address) {
  *address = {};
  const hostent* entry = gethostbyname(host);
  if (entry != nullptr && entry->h_addrtype == AF_INET && entry->h_length == 4 &&
      entry->h_addr_list[0] != nullptr) {
    sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&address->storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    memcpy(&in->sin_addr, entry->h_addr_list[0], 4);
    address->length = sizeof *in;
    return true;
  }
  char bare[256];
  const size_t len = strlen(host);
  if (len >= 2 && host[0] == '[' && host[len - 1] == ']' && len - 2 < sizeof bare) {
    memcpy(bare, host + 1, len - 2);
    bare[len - 2] = 0;
    host = bare;
  }
  addrinfo hints = {};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  const bool ok = found->ai_family == AF_INET6 && found->ai_addrlen == sizeof(sockaddr_in6);
  if (ok) {
    memcpy(&address->storage, found->ai_addr, sizeof(sockaddr_in6));
    reinterpret_cast<sockaddr_in6*>(&address->storage)->sin6_port = htons(port);
    address->length = sizeof(sockaddr_in6);
  }
  freeaddrinfo(found);
  return ok;
}

// Whether two addresses are the same address and port (an IPv6 scope is not compared: a reply
// carries the interface it came in on).
[[nodiscard]] inline bool same_endpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0;
  }
  return false;
}

}  // namespace axo::util

#endif
