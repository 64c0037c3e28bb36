// Trace lines through the utility layer's standard-error buffer. Process-wide switch.
#include "modules/boxkeep/boxkeep_trace.h"

#include "axo/nub.h"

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

void put_escaped(std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f && c != '\\') {
      (void)obuf_putc(&errbuf, ch);
      continue;
    }
    char escaped[4] = {'\\', 0, 0, 0};
    uint32_t len = 2;
    switch (c) {
      case '\n':
        escaped[1] = 'n';
        break;
      case '\t':
        escaped[1] = 't';
        break;
      case '\r':
        escaped[1] = 'r';
        break;
      case '\\':
        escaped[1] = '\\';
        break;
      default:
        escaped[1] = 'x';
        escaped[2] = kHex[c >> 4];
        escaped[3] = kHex[c & 15];
        len = 4;
    }
    (void)obuf_write(&errbuf, escaped, len);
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
