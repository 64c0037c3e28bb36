// Messages on standard error: "program[pid]: type: pieces: system error", one line each.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "axo/nub.h"

// Fallbacks for a program that defines neither: no name, no process id.
extern "C" {
extern AXO_WEAK const char program[] = "";
AXO_WEAK int msg_show_pid = 0;
}

namespace {

void message(const char* type, const char* const* pieces, int sys) {
  const int saved = errno;  // the pieces below must not change the error being reported
  const char* last = nullptr;
  if (program[0] != 0) {
    obuf_puts(&errbuf, program);
    if (msg_show_pid) {
      obuf_putc(&errbuf, '[');
      obuf_putu(&errbuf, static_cast<uint64_t>(getpid()));
      obuf_putc(&errbuf, ']');
    }
    obuf_puts(&errbuf, ": ");
  }
  if (type != nullptr) obuf_puts(&errbuf, type);
  for (int i = 0; i < 6; ++i) {
    if (pieces[i] == nullptr) continue;
    obuf_puts(&errbuf, pieces[i]);
    if (pieces[i][0] != 0) last = pieces[i];
  }
  if (sys) {
    obuf_puts(&errbuf, ": ");
    obuf_puts(&errbuf, strerror(saved));
    last = nullptr;
  }
  if (last == nullptr || last[strlen(last) - 1] != '\n') obuf_putc(&errbuf, '\n');
  obuf_flush(&errbuf);
  errno = saved;
}

}  // namespace

extern "C" {

void msg_die(int status, const char* a, const char* b, const char* c, const char* d, const char* e,
             const char* f, int sys) noexcept {
  const char* pieces[6] = {a, b, c, d, e, f};
  message(nullptr, pieces, sys);
  obuf_flush(&outbuf);
  _exit(status);
}

void msg_error(const char* a, const char* b, const char* c, const char* d, const char* e,
               const char* f, int sys) noexcept {
  const char* pieces[6] = {a, b, c, d, e, f};
  message("error: ", pieces, sys);
}

void msg_common(const char* a, const char* b, const char* c, const char* d, const char* e,
                const char* f, int sys) noexcept {
  const char* pieces[6] = {a, b, c, d, e, f};
  message(nullptr, pieces, sys);
}

}  // extern "C"
