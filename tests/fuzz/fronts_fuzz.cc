// libFuzzer target: arbitrary client bytes fed to the auth sockets' decoders. The authentication
// socket's session runs on a stand-in for the SASL library (PLAIN in one step, LOGIN in two, a
// verdict from the first byte of the input), the bytes cut into pieces at each 0xFF byte of the
// input; every reply must be whole lines. The password-check socket's request is
// decoded from the same bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "fronts/authd/authd_session.h"
#include "fronts/saslauthd/saslauthd_request.h"

namespace {

sasl_mechanism plain_row = {"PLAIN", "", "", nullptr, nullptr};
int verdict;

// A response is bytes with a NUL after them, or the empty string that was never allocated (an
// empty CONT before any other response), which the library takes as it takes any empty one.
int step(sasl_exchange* ex, const str* response, str*) noexcept {
  if (response->s == nullptr ? response->len != 0 : response->s[response->len] != 0) abort();
  ex->step = verdict == SASL_CONTINUE ? step : nullptr;
  return verdict;
}

int start(sasl_exchange* ex, const char* name, const str* initial, str* challenge) noexcept {
  if (strcmp(name, "PLAIN") != 0) return SASL_UNKNOWN_MECHANISM;
  ex->mechanism = &plain_row;
  if (initial != nullptr) return step(ex, initial, challenge);
  ex->step = step;
  return str_copys(challenge, "") ? SASL_CONTINUE : SASL_UNAVAILABLE;
}

void end(sasl_exchange* ex) noexcept { ex->step = nullptr; }
void log(char, std::string_view, std::string_view, std::string_view) noexcept {}

const axo::authd::Backend kBackend = {start, end, log};

}  // namespace

extern "C" {
const char program[] = "fronts_fuzz";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const int verdicts[] = {SASL_ACCEPTED, SASL_REJECTED, SASL_UNAVAILABLE, SASL_MALFORMED,
                                 SASL_CONTINUE};
  verdict = verdicts[data[0] % 5];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  axo::saslauthd::Request request;
  (void)axo::saslauthd::parse_request(bytes, &request);

  str out = {};
  {
    axo::authd::Session session(kBackend, 1000, nullptr);
    int64_t now = 0;
    size_t at = 0;
    // Pieces end at each 0xFF byte of the input, which is also passed on.
    while (at < bytes.size()) {
      size_t mark = bytes.find('\xff', at);
      mark = mark == bytes.npos ? bytes.size() : mark + 1;
      if (session.input(bytes.substr(at, mark - at), now, &out) == axo::authd::Flow::kClose) break;
      now += 400;
      (void)session.expire(now, &out);
      at = mark;
    }
  }
  if (out.len > 0 && out.s[out.len - 1] != '\n') abort();
  str_free(&out);
  return 0;
}
