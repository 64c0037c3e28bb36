// Where the qmail installation lives and its two single-line control files, read once per
// process. Values read from files are heap copies that live as long as the process.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "axo/qmail.h"

extern "C" {
const char* qmail_root = "/var/qmail";
const char* qmail_envnoathost = nullptr;
const char* qmail_me = nullptr;
}

namespace {

// Fills `*value` with the file's first line. A missing or empty file leaves it untouched; only
// the first 4096 bytes are read. 0, or -1 on failure.
[[nodiscard]] int read_control(const char* name, const char** value, str* path) {
  if (!str_copy3s(path, qmail_root, "/control/", name)) return -1;
  const int fd = open(path->s, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  char buf[4096];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  const int saved = errno;
  close(fd);
  errno = saved;
  if (n <= 0) return n == 0 ? 0 : -1;
  const void* nl = memchr(buf, '\n', static_cast<size_t>(n));
  const size_t len = nl == nullptr ? static_cast<size_t>(n) : static_cast<const char*>(nl) - buf;
  char* copy = static_cast<char*>(malloc(len + 1));
  if (copy == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  memcpy(copy, buf, len);
  copy[len] = 0;
  *value = copy;
  return 0;
}

}  // namespace

extern "C" {

int qmail_init(void) noexcept {
  const char* root = getenv("QMAIL_ROOT");
  if (root != nullptr) qmail_root = root;
  str path = {};
  int status = -1;
  if (read_control("envnoathost", &qmail_envnoathost, &path) == 0 &&
      read_control("me", &qmail_me, &path) == 0) {
    if (qmail_envnoathost == nullptr)
      qmail_envnoathost = qmail_me != nullptr ? qmail_me : "envnoathost";
    if (qmail_me == nullptr) qmail_me = "me";
    status = 0;
  }
  const int saved = errno;
  str_free(&path);
  errno = saved;
  return status;
}

}  // extern "C"
