// Socket activation: the service manager creates the listening socket, starts the server with it
// as descriptor 3 and says so in LISTEN_PID (the process meant) and LISTEN_FDS (how many).
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "axo/nub.h"
#include "serve/serve.h"

namespace axo::serve {

namespace {

// True when `text` is exactly the decimal `value`.
bool names(const char* text, uint64_t value) {
  uint64_t n;
  const char* end = strtou(text, &n);
  return end != text && *end == 0 && n == value;
}

bool socket_option(int fd, int option, int* value) {
  socklen_t len = sizeof *value;
  return getsockopt(fd, SOL_SOCKET, option, value, &len) == 0 && len == sizeof *value;
}

bool is_wanted(int fd, int domain, int type) {
  struct stat st;
  int value;
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  if (!socket_option(fd, SO_DOMAIN, &value) || value != domain) return false;
  if (!socket_option(fd, SO_TYPE, &value) || value != type) return false;
  if (type == SOCK_STREAM && (!socket_option(fd, SO_ACCEPTCONN, &value) || value != 1))
    return false;
  return true;
}

}  // namespace

int activated_socket(int domain, int type, const char* kind) noexcept {
  const char* pid = getenv("LISTEN_PID");
  if (pid == nullptr || !names(pid, static_cast<uint64_t>(getpid()))) return kNotActivated;
  const char* count = getenv("LISTEN_FDS");
  const bool one = count != nullptr && names(count, 1);
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (!one) {
    msg_error("socket activation: exactly one socket must be passed (LISTEN_FDS=1)", nullptr,
              nullptr, nullptr, nullptr, nullptr, 0);
    return kActivationUnusable;
  }
  if (!is_wanted(kActivatedFd, domain, type)) {
    msg_error("socket activation: descriptor 3 is not ", kind, nullptr, nullptr, nullptr, nullptr,
              0);
    return kActivationUnusable;
  }
  // The module's own children (a comparison program) must not inherit the service's socket.
  const int flags = fcntl(kActivatedFd, F_GETFD);
  if (flags < 0 || fcntl(kActivatedFd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    msg_error("socket activation: descriptor 3", nullptr, nullptr, nullptr, nullptr, nullptr, 1);
    return kActivationUnusable;
  }
  return kActivatedFd;
}

}  // namespace axo::serve
