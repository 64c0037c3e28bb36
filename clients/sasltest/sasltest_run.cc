// axo-sasltest: lists the enabled mechanisms, or runs one exchange with the challenges written as
// "+ " lines in base64 and the responses read as base64 lines, ending with a line that names the
// result. Single-threaded; standard input is read through one buffer for the whole run.
#include "clients/sasltest/sasltest_run.h"

#include <string.h>

#include <string_view>

#include "axo/sasl.h"
#include "clients/sasltest/sasltest_base64.h"

namespace axo::sasltest {
namespace {

const char* result_text(int result) {
  switch (result) {
    case SASL_ACCEPTED:
      return "accepted";
    case SASL_REJECTED:
      return "rejected";
    case SASL_UNKNOWN_MECHANISM:
      return "unknown mechanism";
    case SASL_UNAVAILABLE:
      return "unavailable";
    case SASL_INITIAL_REFUSED:
      return "initial response refused";
    default:
      return "malformed";
  }
}

// Wipes what may hold a password before the storage is reused or released.
void wipe(str* s) {
  if (s->s != nullptr) explicit_bzero(s->s, s->size);
  str_truncate(s, 0);
}

// The next line of standard input without its LF or CR LF; false at the end of the input.
[[nodiscard]] bool read_line(ibuf* in, str* line) {
  wipe(line);
  if (ibuf_getstr(in, line, '\n') <= 0) return false;
  if (line->len > 0 && line->s[line->len - 1] == '\n') str_truncate(line, line->len - 1);
  if (line->len > 0 && line->s[line->len - 1] == '\r') str_truncate(line, line->len - 1);
  return true;
}

[[nodiscard]] bool send_challenge(const str* challenge, str* encoded) {
  if (!base64_encode(std::string_view(challenge->s, challenge->len), encoded)) return false;
  obuf_puts(&outbuf, "+ ");
  obuf_write(&outbuf, encoded->s, encoded->len);
  return obuf_endl(&outbuf) != 0;
}

[[nodiscard]] int exchange(sasl_exchange* ex, const char* mechanism, const char* initial, str* line,
                           str* response, str* challenge) {
  int result = SASL_MALFORMED;
  if (initial == nullptr) {
    result = sasl_start(ex, mechanism, nullptr, challenge);
  } else if (strcmp(initial, "=") == 0 || base64_decode(initial, response)) {
    // "=" stands for an empty initial response, as SMTP writes one.
    if (strcmp(initial, "=") == 0) str_truncate(response, 0);
    result = sasl_start(ex, mechanism, response, challenge);
  } else {
    return SASL_MALFORMED;
  }
  static char buffer[4096];
  ibuf in = {0, buffer, sizeof buffer, 0, 0, 0, 0, 0};
  while (result == SASL_CONTINUE) {
    // No answer (the end of the input) or one that is not base64 ends the exchange as malformed.
    if (!send_challenge(challenge, line) || !read_line(&in, line) ||
        !base64_decode(std::string_view(line->s, line->len), response)) {
      sasl_end(ex);
      result = SASL_MALFORMED;
      break;
    }
    wipe(line);
    result = ex->step(ex, response, challenge);
    wipe(response);
  }
  explicit_bzero(buffer, sizeof buffer);
  return result;
}

}  // namespace

int run(int argc, const char* const* argv) noexcept {
  static sasl_exchange ex;
  sasl_init(&ex);
  if (argc == 0) {
    for (const sasl_mechanism* m = sasl_mechanisms; m != nullptr; m = m->next) {
      obuf_puts(&outbuf, m->name);
      obuf_putc(&outbuf, '\n');
    }
    return obuf_flush(&outbuf) ? 0 : SASL_UNAVAILABLE;
  }
  if (argc > 2) {
    msg_common("usage: axo-sasltest [MECHANISM [INITIAL]]", nullptr, nullptr, nullptr, nullptr,
               nullptr, 0);
    return kUsage;
  }
  str line = {}, response = {}, challenge = {};
  const int result =
      exchange(&ex, argv[0], argc == 2 ? argv[1] : nullptr, &line, &response, &challenge);
  wipe(&line);
  wipe(&response);
  str_free(&line);
  str_free(&response);
  str_free(&challenge);
  obuf_puts(&outbuf, result_text(result));
  obuf_endl(&outbuf);
  return result;
}

}  // namespace axo::sasltest
