// Trace lines through the utility layer's standard-error buffer. Process-wide switch.
#include "modules/boxkeep/boxkeep_trace.h"

#include <algorithm>

#include "axo/nub.h"
#include "util/escape.h"

namespace axo::boxkeep {
namespace {

bool tracing = false;

void put(std::string_view text) {
  (void)obuf_write(&errbuf, text.data(), static_cast<uint32_t>(text.size()));
}

void start(const char* function, unsigned number) {
  (void)obuf_puts(&errbuf, function);
  (void)obuf_putc(&errbuf, '(');
  (void)obuf_putu(&errbuf, number);
  put("): ");
}

// A buffer at a time, each chunk short enough that its escaped form always fits.
void put_escaped(std::string_view text) {
  char buf[256];
  while (!text.empty()) {
    const size_t n = std::min(text.size(), sizeof buf / util::kEscapedMax);
    const char* end = util::put_escaped(buf, buf + sizeof buf, text.data(), n);
    put({buf, static_cast<size_t>(end - buf)});
    text.remove_prefix(n);
  }
}

}  // namespace

void trace_on(bool on) noexcept { tracing = on; }

void trace(const char* function, unsigned number, std::string_view text) noexcept {
  if (!tracing) return;
  start(function, number);
  put(text);
  (void)obuf_endl(&errbuf);
}

void trace_quoted(const char* function, unsigned number, std::string_view before,
                  std::string_view outside, std::string_view after) noexcept {
  if (!tracing) return;
  start(function, number);
  put(before);
  put_escaped(outside);
  put(after);
  (void)obuf_endl(&errbuf);
}

}  // namespace axo::boxkeep
