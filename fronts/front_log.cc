// The exchange log of the auth sockets. No state of its own.
#include "fronts/front_log.h"

#include <unistd.h>

namespace axo::fronts {
namespace {

constexpr char kHex[] = "0123456789abcdef";

char* put_escaped(char* out, std::string_view bytes, size_t max) {
  for (size_t i = 0; i < bytes.size() && i < max; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c != 0x7F && c != '\\') {
      *out++ = static_cast<char>(c);
      continue;
    }
    *out++ = '\\';
    switch (c) {
      case '\n':
        *out++ = 'n';
        break;
      case '\t':
        *out++ = 't';
        break;
      case '\r':
        *out++ = 'r';
        break;
      case '\\':
        *out++ = '\\';
        break;
      default:
        *out++ = 'x';
        *out++ = kHex[c >> 4];
        *out++ = kHex[c & 0xF];
    }
  }
  if (bytes.size() > max)
    for (int i = 0; i < 3; ++i) *out++ = '.';
  return out;
}

}  // namespace

uint32_t format_exchange(char* line, char mark, std::string_view mechanism,
                         std::string_view outcome, std::string_view account) noexcept {
  char* out = line;
  *out++ = mark;
  *out++ = ' ';
  out = put_escaped(out, mechanism, 64);
  *out++ = ' ';
  out = put_escaped(out, outcome, 32);
  if (!account.empty()) {
    *out++ = ' ';
    out = put_escaped(out, account, kLogAccountMax);
  }
  *out++ = '\n';
  return static_cast<uint32_t>(out - line);
}

void log_exchange(char mark, std::string_view mechanism, std::string_view outcome,
                  std::string_view account) noexcept {
  char line[kLogLineMax];
  const uint32_t len = format_exchange(line, mark, mechanism, outcome, account);
  // The log is best effort: a full or closed standard error must not stop the service.
  (void)!write(2, line, len);
}

}  // namespace axo::fronts
