// The exchange log of the auth sockets. No state of its own.
#include "fronts/front_log.h"

#include <unistd.h>

#include "util/escape.h"

namespace axo::fronts {
namespace {

// At most `max` bytes, escaped, then "..." when there were more. The line has room for every
// byte escaped.
char* put_escaped(char* out, std::string_view bytes, size_t max) {
  const size_t len = bytes.size() < max ? bytes.size() : max;
  out = util::put_escaped(out, out + util::kEscapedMax * len, bytes.data(), len);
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
