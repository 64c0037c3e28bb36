// PLAIN: one message of an authorization identity (ignored), a NUL, the account, a NUL and the
// password, taken as the initial response or after an empty challenge. Nothing kept between calls.
#include "sasl/sasl_internal.h"

namespace {

using axo::sasl::finish;

[[nodiscard]] int message(const sasl_exchange* exchange, std::string_view bytes) {
  if (bytes.empty()) return SASL_MALFORMED;
  const size_t first = bytes.find('\0');
  if (first == std::string_view::npos) return SASL_MALFORMED;
  const size_t second = bytes.find('\0', first + 1);
  if (second == std::string_view::npos) return SASL_MALFORMED;
  // The password ends at the message's end or at a further NUL.
  return axo::sasl::check_plain(exchange, bytes.substr(first + 1, second - first - 1),
                                axo::sasl::text_of(bytes.substr(second + 1)));
}

int response1(sasl_exchange* exchange, const str* response, str* /*challenge*/) noexcept {
  return finish(exchange, message(exchange, axo::sasl::view(response)));
}

}  // namespace

extern "C" int sasl_plain_start(sasl_exchange* exchange, const str* initial,
                                str* challenge) noexcept {
  if (initial != nullptr) return response1(exchange, initial, challenge);
  // No initial response: the client gets an empty challenge and sends the message as its answer.
  return axo::sasl::ask(exchange, {}, challenge, response1);
}
