// Thin socket calls: UNIX-domain streams and IPv4 datagrams, close-on-exec throughout, EINTR
// retried where a retry is safe.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "axo/nub.h"
#include "util/clock.h"

namespace {

// 0 when the path does not fit a socket address.
[[nodiscard]] int unix_address(const char* path, sockaddr_un* sa) {
  const size_t len = strlen(path);
  // A length equal to the array is refused too, since the terminating NUL must fit as well.
  if (len >= sizeof sa->sun_path) {
    errno = ENAMETOOLONG;
    return 0;
  }
  memset(sa, 0, sizeof *sa);
  sa->sun_family = AF_UNIX;
  memcpy(sa->sun_path, path, len + 1);
  return 1;
}

sockaddr_in inet_address(const unsigned char ip[4], uint16_t port) {
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  memcpy(&sa.sin_addr, ip, 4);
  return sa;
}

}  // namespace

extern "C" {

int socket_unixstr(void) noexcept { return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int socket_udp(void) noexcept { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

// Binding fails when the name already exists, so a leftover socket is removed first. Anything else
// at the path, a symbolic link included, is left alone and makes bind fail.
int socket_bindu(int fd, const char* path) noexcept {
  sockaddr_un sa;
  if (!unix_address(path, &sa)) return 0;
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) {
    // Only a socket that refuses a connection is stale: one that answers, or that this process
    // may not even try, may belong to a running server, which must not be cut off.
    const int probe = socket_unixstr();
    // errno is read here, before close can change it. ENOENT means the socket went away after
    // lstat. When no probe socket can be had, the old one counts as in use.
    const bool stale = probe >= 0 &&
                       connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 &&
                       (errno == ECONNREFUSED || errno == ENOENT);
    if (probe >= 0) close(probe);
    if (!stale) {
      errno = EADDRINUSE;
      return 0;
    }
    unlink(path);
  }
  return bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

int socket_connectu(int fd, const char* path) noexcept {
  sockaddr_un sa;
  if (!unix_address(path, &sa)) return 0;
  while (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    if (errno != EINTR) return 0;
  return 1;
}

int socket_listen(int fd, int backlog) noexcept { return listen(fd, backlog) == 0; }

int socket_acceptu(int fd) noexcept {
  int conn;
  while ((conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) < 0)
    if (errno != EINTR) return -1;
  return conn;
}

int socket_shutdown(int fd, int shut_read, int shut_write) noexcept {
  // Asking for neither side succeeds without a call; otherwise the choice below would fall through
  // to SHUT_WR.
  if (!shut_read && !shut_write) return 1;
  const int how = shut_read && shut_write ? SHUT_RDWR : (shut_read ? SHUT_RD : SHUT_WR);
  return shutdown(fd, how) == 0;
}

int socket_bind4(int fd, const unsigned char ip[4], uint16_t port) noexcept {
  const sockaddr_in sa = inet_address(ip, port);
  return bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

int socket_send4(int fd, const char* bytes, uint32_t len, const unsigned char ip[4],
                 uint16_t port) noexcept {
  const sockaddr_in sa = inet_address(ip, port);
  ssize_t n;
  // Returns the bytes sent, or -1 with errno from sendto.
  while ((n = sendto(fd, bytes, len, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa)) < 0)
    if (errno != EINTR) return -1;
  return static_cast<int>(n);
}

int socket_recv4(int fd, char* bytes, uint32_t len, unsigned char ip[4], uint16_t* port) noexcept {
  sockaddr_in sa;
  socklen_t salen = sizeof sa;
  ssize_t n;
  // A datagram longer than len is cut to len and its rest is lost. On failure ip and *port stay
  // unset.
  while ((n = recvfrom(fd, bytes, len, 0, reinterpret_cast<sockaddr*>(&sa), &salen)) < 0)
    if (errno != EINTR) return -1;
  memcpy(ip, &sa.sin_addr, 4);
  *port = ntohs(sa.sin_port);
  // 0 is an empty datagram, not an end of input as on a stream.
  return static_cast<int>(n);
}

int nonblock_on(int fd) noexcept {
  const int flags = fcntl(fd, F_GETFL);
  // F_SETFL replaces the whole set of status flags, so the present ones are read and kept.
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int iopoll_restart(struct pollfd* fds, unsigned count, int64_t timeout_ms) noexcept {
  // The deadline is fixed once, so signals cannot stretch the wait: with 500 ms asked and an
  // interruption after 200, the next poll gets about 300. A negative timeout waits without limit,
  // and the deadline is then unused.
  const int64_t deadline = timeout_ms < 0 ? 0 : axo::util::monotonic_ms() + timeout_ms;
  for (;;) {
    int wait = -1;
    if (timeout_ms >= 0) {
      const int64_t left = deadline - axo::util::monotonic_ms();
      // Once the time is up poll still runs with 0, so descriptors that are ready get reported.
      // The cap keeps the value within poll's int.
      wait = left <= 0 ? 0 : (left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left));
    }
    const int r = poll(fds, count, wait);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // extern "C"
