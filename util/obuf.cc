// Buffered output on a descriptor. The standard buffers are static, so writing to them never
// allocates; a failed write marks the buffer and drops further output instead of retrying.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "axo/nub.h"

namespace {
// Bytes gather in an obuf's storage and reach the descriptor on a flush or when the next piece
// does not fit; the put functions come down to obuf_write. A failed write sets error, after which
// writes and flushes return 0 without a system call. Nothing here flushes at exit, so a caller
// must do so before the process ends.
char out_storage[4096];
char err_storage[1024];
}  // namespace

extern "C" {

obuf outbuf = {1, out_storage, sizeof out_storage, 0, 0};
obuf errbuf = {2, err_storage, sizeof err_storage, 0, 0};

namespace {

[[nodiscard]] int write_all(obuf* b, const char* bytes, uint32_t len) {
  while (len != 0) {
    const ssize_t n = write(b->fd, bytes, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      b->error = 1;
      return 0;
    }
    bytes += n;
    len -= static_cast<uint32_t>(n);
  }
  return 1;
}

}  // namespace

int obuf_flush(obuf* b) noexcept {
  const uint32_t len = b->len;
  // Emptied before the error check, so bytes pending at a failure are dropped, not sent later.
  b->len = 0;
  if (b->error) return 0;
  return write_all(b, b->buf, len);
}

int obuf_write(obuf* b, const char* bytes, uint32_t len) noexcept {
  if (b->error) return 0;
  if (len > b->size - b->len) {
    if (!obuf_flush(b)) return 0;
    // The flush left the buffer empty, so writing a large piece directly keeps the order of
    // output.
    if (len >= b->size) return write_all(b, bytes, len);
  }
  memcpy(b->buf + b->len, bytes, len);
  b->len += len;
  return 1;
}

int obuf_puts(obuf* b, const char* text) noexcept {
  return obuf_write(b, text, static_cast<uint32_t>(strlen(text)));
}

int obuf_putc(obuf* b, char c) noexcept { return obuf_write(b, &c, 1); }

int obuf_putu(obuf* b, uint64_t value) noexcept {
  char digits[20];
  return obuf_write(b, digits, fmt_udec(digits, value));
}

int obuf_puti(obuf* b, int64_t value) noexcept {
  if (value >= 0) return obuf_putu(b, static_cast<uint64_t>(value));
  // Negating as unsigned also works for INT64_MIN, which has no positive int64_t counterpart.
  return obuf_putc(b, '-') && obuf_putu(b, 0 - static_cast<uint64_t>(value));
}

int obuf_endl(obuf* b) noexcept { return obuf_putc(b, '\n') && obuf_flush(b); }

int obuf_putsflush(obuf* b, const char* text) noexcept {
  return obuf_puts(b, text) && obuf_flush(b);
}

}  // extern "C"
