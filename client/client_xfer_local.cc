// The local transport: one connection to a module's UNIX-domain socket per request. The request
// ends with our half-close, the response with the server's close.
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include "axo/client_common.h"
#include "client/client_fd.h"

extern "C" int axo_xfer_local_packets(const char* address, const axo_packet* request,
                                      axo_packet* response) noexcept {
  response->length = 0;
  axo::client::UniqueFd sock(socket_unixstr());
  if (!sock.valid() || !socket_connectu(sock.get(), address)) return ERR_IO;

  const unsigned char* bytes = request->data;
  uint32_t left = request->length;
  while (left > 0) {
    // MSG_NOSIGNAL: a server that closed early fails the send even for a caller that has not
    // ignored SIGPIPE.
    const ssize_t n = send(sock.get(), bytes, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      (void)socket_shutdown(sock.get(), 0, 1);
      return ERR_IO;
    }
    bytes += n;
    left -= static_cast<uint32_t>(n);
  }
  // The half-close tells the server that the request is complete.
  (void)socket_shutdown(sock.get(), 0, 1);

  uint32_t count = 0;
  while (count < AXO_MESSAGE_MAX) {
    const ssize_t n = read(sock.get(), response->data + count, AXO_MESSAGE_MAX - count);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return ERR_IO;
    }
    count += static_cast<uint32_t>(n);
  }
  response->length = count;
  return 0;
}
