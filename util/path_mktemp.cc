// Temporary files beside a given path, for writing a file in full before renaming it into place.
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "axo/nub.h"

namespace {

constexpr int kTries = 32;

[[nodiscard]] uint32_t random_part() {
  uint32_t value = 0;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value))
    return value;
  // Without the kernel's generator the name is still unique in time and process; O_EXCL and the
  // retries take care of the rest.
  static uint32_t counter = 0;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint32_t>(now.tv_nsec) ^ (++counter * 2654435761u);
}

}  // namespace

extern "C" {

int path_mktemp(const char* path, str* name) noexcept {
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (!str_copy2s(name, path, ".tmp") || !str_catu(name, static_cast<uint64_t>(getpid())) ||
        !str_catc(name, '.') || !str_catuw(name, random_part(), 10, '0')) {
      errno = ENOMEM;
      return -1;
    }
    const int fd = open(name->s, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

}  // extern "C"
