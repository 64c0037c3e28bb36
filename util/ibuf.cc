// Buffered input from a file. The buffer is taken at open and released at close; a line reader
// copies into a caller's str, so nothing here holds on to the caller's memory.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "axo/nub.h"

namespace {

constexpr uint32_t kDefaultSize = 8192;

// Refills an empty buffer. 1 with bytes, 0 at the end, -1 on failure.
[[nodiscard]] int fill(ibuf* b) {
  if (b->error != 0) {
    errno = b->error;
    return -1;
  }
  if (b->eof) return 0;
  b->offset += b->len;
  b->pos = 0;
  b->len = 0;
  for (;;) {
    const ssize_t n = read(b->fd, b->buf, b->size);
    if (n > 0) {
      b->len = static_cast<uint32_t>(n);
      return 1;
    }
    if (n == 0) {
      b->eof = 1;
      return 0;
    }
    if (errno != EINTR) {
      b->error = errno;
      return -1;
    }
  }
}

}  // namespace

extern "C" {

int open_regular(const char* path, int flags) noexcept {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  return fd;
}

int ibuf_fdopen(ibuf* b, int fd, uint32_t bufsize) noexcept {
  if (bufsize == 0) bufsize = kDefaultSize;
  char* buf = static_cast<char*>(malloc(bufsize));
  if (buf == nullptr) {
    close(fd);
    errno = ENOMEM;
    return 0;
  }
  *b = ibuf{fd, buf, bufsize, 0, 0, 0, 0, 0};
  return 1;
}

int ibuf_open(ibuf* b, const char* path, uint32_t bufsize) noexcept {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  return ibuf_fdopen(b, fd, bufsize);
}

int ibuf_getstr(ibuf* b, str* line, char delim) noexcept {
  str_truncate(line, 0);
  bool any = false;
  for (;;) {
    if (b->pos == b->len) {
      const int r = fill(b);
      if (r < 0) return -1;
      if (r == 0) return any ? 1 : 0;
    }
    const char* start = b->buf + b->pos;
    const uint32_t avail = b->len - b->pos;
    const void* hit = memchr(start, delim, avail);
    const uint32_t take =
        hit == nullptr ? avail : static_cast<uint32_t>(static_cast<const char*>(hit) - start) + 1;
    if (!str_catb(line, start, take)) {
      errno = ENOMEM;
      return -1;
    }
    any = true;
    b->pos += take;
    if (hit != nullptr) return 1;
  }
}

int ibuf_read(ibuf* b, char* bytes, uint32_t n) noexcept {
  while (n != 0) {
    if (b->pos == b->len) {
      const int r = fill(b);
      if (r <= 0) return r;
    }
    uint32_t take = b->len - b->pos;
    if (take > n) take = n;
    memcpy(bytes, b->buf + b->pos, take);
    b->pos += take;
    bytes += take;
    n -= take;
  }
  return 1;
}

uint64_t ibuf_tell(const ibuf* b) noexcept { return b->offset + b->pos; }

int iobuf_close(ibuf* b) noexcept {
  // Files read this way are password files as often as not. The whole buffer: at the end of the
  // input its length is 0, while it still holds the last bytes read.
  if (b->buf != nullptr) explicit_bzero(b->buf, b->size);
  free(b->buf);
  b->buf = nullptr;
  const int fd = b->fd;
  b->fd = -1;
  return fd < 0 || close(fd) == 0;
}

int ibuf_fdreadclose(int fd, str* content) noexcept {
  ibuf b;
  if (!ibuf_fdopen(&b, fd, 0)) return 0;
  str_truncate(content, 0);
  int ok = 1;
  for (;;) {
    if (b.pos == b.len) {
      const int r = fill(&b);
      if (r == 0) break;
      if (r < 0) {
        ok = 0;
        break;
      }
    }
    if (!str_catb(content, b.buf + b.pos, b.len - b.pos)) {
      errno = ENOMEM;
      ok = 0;
      break;
    }
    b.pos = b.len;
  }
  const int saved = errno;
  iobuf_close(&b);
  errno = saved;
  return ok;
}

int ibuf_openreadclose(const char* path, str* content) noexcept {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  return ibuf_fdreadclose(fd, content);
}

}  // extern "C"
