// Name resolution for the IPv4 datagram paths: the first IPv4 address of a dotted address or a
// host name, as the UDP server binds it and the UDP transport sends to it.
#ifndef AXO_UTIL_RESOLVE_H
#define AXO_UTIL_RESOLVE_H

#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

namespace axo::util {

// True with the address in `ip` (network order); false when the name has no IPv4 address.
[[nodiscard]] inline bool resolve_ipv4(const char* host, unsigned char ip[4]) {
  const hostent* entry = gethostbyname(host);
  if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_length != 4 ||
      entry->h_addr_list[0] == nullptr)
    return false;
  memcpy(ip, entry->h_addr_list[0], 4);
  return true;
}

}  // namespace axo::util

#endif
