// The local transport: one connection to a module's UNIX-domain socket per request. The request
// ends with our half-close, the response with the server's close. The whole exchange has a time
// limit, AXO_LOCAL_CLIENT_TIMEOUT, so that no server can hold a caller up; a connection that the
// server closes before any byte of the answer (a worker that died) is tried once more.
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "axo/client_common.h"
#include "client/client_fd.h"
#include "util/clock.h"

namespace {

using axo::util::monotonic_ms;

constexpr int64_t kDefaultTimeoutMs = 10000;
constexpr int64_t kMaxTimeoutMs = INT32_MAX;

// The time limit of one exchange: AXO_LOCAL_CLIENT_TIMEOUT as a positive decimal number of
// milliseconds, else the default; read at every call, as the caller's environment is.
int64_t time_limit() {
  const char* text = getenv("AXO_LOCAL_CLIENT_TIMEOUT");
  if (text == nullptr) return kDefaultTimeoutMs;
  uint64_t n;
  const char* end = strtou(text, &n);
  if (end == text || *end != 0 || n == 0) return kDefaultTimeoutMs;
  return n > static_cast<uint64_t>(kMaxTimeoutMs) ? kMaxTimeoutMs : static_cast<int64_t>(n);
}

// How one connection ended.
enum class Attempt {
  kDone,      // the exchange completed; the response holds what came
  kNoAnswer,  // the server closed the connection without a byte of answer
  kLost,      // the connection broke (reset, or the request refused) before a byte of answer
  kFailed,    // could not connect, time ran out, or another failure
};

// Bounds every blocking send on `fd`, the connect included (a server whose backlog is full keeps
// it waiting), by what is left until `deadline`. False when nothing is left.
[[nodiscard]] bool bound_sends(int fd, int64_t deadline) {
  const int64_t left = deadline - monotonic_ms();
  if (left <= 0) return false;
  const timeval tv = {static_cast<time_t>(left / 1000),
                      static_cast<suseconds_t>(left % 1000 * 1000)};
  return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

[[nodiscard]] bool connect_by(int fd, const char* path, int64_t deadline) {
  sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  const size_t len = strlen(path);
  if (len >= sizeof sa.sun_path) return false;
  memcpy(sa.sun_path, path, len + 1);
  for (;;) {
    if (!bound_sends(fd, deadline)) return false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool closed_by_peer(int error) { return error == EPIPE || error == ECONNRESET; }

Attempt attempt(const char* path, const axo_packet* request, axo_packet* response,
                int64_t deadline) {
  response->length = 0;
  axo::client::UniqueFd sock(socket_unixstr());
  if (!sock.valid() || !connect_by(sock.get(), path, deadline)) return Attempt::kFailed;

  const unsigned char* bytes = request->data;
  uint32_t left = request->length;
  while (left > 0) {
    // MSG_NOSIGNAL: a server that closed early fails the send even for a caller that has not
    // ignored SIGPIPE.
    const ssize_t n = send(sock.get(), bytes, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR && bound_sends(sock.get(), deadline)) continue;
    if (n <= 0) {
      const bool lost = n < 0 && closed_by_peer(errno);
      (void)socket_shutdown(sock.get(), 0, 1);
      return lost ? Attempt::kLost : Attempt::kFailed;
    }
    bytes += n;
    left -= static_cast<uint32_t>(n);
  }
  // The half-close tells the server that the request is complete.
  (void)socket_shutdown(sock.get(), 0, 1);

  uint32_t count = 0;
  while (count < AXO_MESSAGE_MAX) {
    pollfd ready = {sock.get(), POLLIN, 0};
    const int64_t wait = deadline - monotonic_ms();
    if (wait <= 0 || iopoll_restart(&ready, 1, wait) <= 0) return Attempt::kFailed;
    const ssize_t n = read(sock.get(), response->data + count, AXO_MESSAGE_MAX - count);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return count == 0 && closed_by_peer(errno) ? Attempt::kLost : Attempt::kFailed;
    }
    count += static_cast<uint32_t>(n);
  }
  response->length = count;
  return count == 0 ? Attempt::kNoAnswer : Attempt::kDone;
}

}  // namespace

extern "C" int axo_xfer_local_packets(const char* address, const axo_packet* request,
                                      axo_packet* response) noexcept {
  const int64_t deadline = monotonic_ms() + time_limit();
  // Requests are idempotent, so a second connection is safe. A server that closes that one too
  // without a word is reported as the contract says: a complete exchange with an empty response.
  Attempt result = attempt(address, request, response, deadline);
  if (result == Attempt::kNoAnswer || result == Attempt::kLost)
    result = attempt(address, request, response, deadline);
  if (result == Attempt::kDone || result == Attempt::kNoAnswer) return 0;
  response->length = 0;
  return ERR_IO;
}
