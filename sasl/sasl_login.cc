// LOGIN: the user name (as the initial response, or after the "Username:" prompt), then the
// password after the "Password:" prompt. The user name waits in the record until then.
#include "sasl/sasl_internal.h"

namespace {

using axo::sasl::finish;

// The prompts go out as their nine bytes, without a terminator.
constexpr std::string_view cusername = "Username:";
constexpr std::string_view cpassword = "Password:";

int response2(sasl_exchange* exchange, const str* response, str* /*challenge*/) noexcept {
  if (response->len == 0) return finish(exchange, SASL_MALFORMED);
  return finish(exchange, axo::sasl::check_plain(
                              exchange, axo::sasl::text_of(axo::sasl::view(&exchange->username)),
                              axo::sasl::text_of(axo::sasl::view(response))));
}

int response1(sasl_exchange* exchange, const str* response, str* challenge) noexcept {
  if (response->len == 0) return finish(exchange, SASL_MALFORMED);
  if (!str_copy(&exchange->username, response)) return finish(exchange, SASL_UNAVAILABLE);
  return axo::sasl::ask(exchange, cpassword, challenge, response2);
}

}  // namespace

extern "C" int sasl_login_start(sasl_exchange* exchange, const str* initial,
                                str* challenge) noexcept {
  if (initial != nullptr) return response1(exchange, initial, challenge);
  return axo::sasl::ask(exchange, cusername, challenge, response1);
}
