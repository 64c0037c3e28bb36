// Private to libaxo-udp: which datagrams the UDP server answers.
#ifndef AXO_MODULE_MODULE_UDP_GUARD_H
#define AXO_MODULE_MODULE_UDP_GUARD_H

#include <stdint.h>
#include <sys/socket.h>

namespace axo::module {

// Remembers the address and port that `sock` is bound to; call it once the socket is bound.
void udp_note_own_address(int sock);

// Whether the reply to `datagram` (its first `len` bytes) may go to its sender at `from` (an IPv4
// or IPv6 address and port). Every reply starts with a status byte and some read as requests, so a
// server that answered everything could be made to exchange replies for ever with another one, or
// with itself, by one forged datagram. Not answered: a non-empty datagram whose first byte is not a
// protocol version (no client sends one; an empty datagram is answered, as no reply is empty),
// and a datagram from the server's own address and port. Decide before the request is handled,
// which wipes it.
[[nodiscard]] bool udp_may_answer(const unsigned char* datagram, uint32_t len,
                                  const sockaddr_storage& from);

}  // namespace axo::module

#endif
