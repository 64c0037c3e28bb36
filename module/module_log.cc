// The request log of the long-running servers: one line on descriptor 1 when the server starts,
// one per request, one when a signal stops it. Each line goes out in a single write, so lines of
// one process never interleave. No state of its own.
#include <unistd.h>

#include "axo/module.h"
#include "module/module_hooks.h"
#include "util/escape.h"

namespace {

// The escaped form of one byte takes at most four bytes ("\x01").
constexpr uint32_t kEscapedMax = axo::util::kEscapedMax;
// Mark and space, then account, "@" and domain escaped, then the line feed. The two credentials of
// one request hold fewer than 512 bytes between them, so a line of a real request never needs more.
// An answer from the cache says so at the end of its line.
constexpr char kCached[] = " (cached)";
constexpr uint32_t kLineMax = 2 + kEscapedMax * AXO_MESSAGE_MAX + 1 + (sizeof kCached - 1) + 1;


// A credential's bytes, escaped so that the log reads back unambiguously.
char* put_escaped(char* out, const char* end, const str& value) {
  return axo::util::put_escaped(out, end, value.s, value.len);
}

int put_line(const char* line, size_t len) { return static_cast<int>(write(1, line, len)); }

}  // namespace

extern "C" {

int axo_module_log_startup(void) noexcept {
  // A server that answers every request as a lookup, with nothing to check, sends success for any
  // password: to a client that asks for an authentication that is a login for anyone. Allowed,
  // but never without a word in the log.
  if (axo_module_lookup_secret != nullptr && axo_module_lookup_secret[0] == 0) {
    static const char lines[] =
        "Starting.\nlookup mode without a secret: passwords are not checked\n";
    return put_line(lines, sizeof lines - 1);
  }
  return put_line("Starting.\n", 10);
}

int axo_module_log_shutdown(void) noexcept { return put_line("Stopping.\n", 10); }

int axo_module_log_request(void) noexcept {
  char line[kLineMax];
  // Room for the mark of a cached answer and the line feed is kept back from the start, so that
  // they always fit.
  const char* const end = line + sizeof line - sizeof kCached;
  char* out = line;
  switch (axo_module_outbuffer[0]) {
    case 0:
      *out++ = '+';
      break;
    case ERR_PERMANENT:
      *out++ = '-';
      break;
    default:
      *out++ = '?';
  }
  *out++ = ' ';
  out = put_escaped(out, end, axo_module_credentials[CRED_ACCOUNT]);
  const str& domain = axo_module_credentials[CRED_DOMAIN];
  if (domain.len != 0 && out < end) {
    *out++ = '@';
    out = put_escaped(out, end, domain);
  }
  if (axo::module::answered_from_cache)
    for (const char* c = kCached; *c != 0; ++c) *out++ = *c;
  *out++ = '\n';
  return put_line(line, static_cast<size_t>(out - line));
}

}  // extern "C"
