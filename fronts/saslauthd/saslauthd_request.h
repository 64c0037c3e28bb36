// One request of the password-check socket that SASL libraries and mail servers use: four counted
// strings in (login, password, service, realm), one counted string out ("OK" or "NO" and a text).
// Bytes in, bytes out; the check goes to the modules through the client library.
#ifndef AXO_FRONTS_SASLAUTHD_SASLAUTHD_REQUEST_H
#define AXO_FRONTS_SASLAUTHD_SASLAUTHD_REQUEST_H

#include <stdint.h>

#include <string_view>

#include "axo/nub.h"

namespace axo::saslauthd {

// The longest string we take. A module request holds 512 bytes in all, so a longer login,
// password or realm could never be checked; a longer service is no service we know.
constexpr uint32_t kFieldMax = 1024;
// The most bytes a whole request can take.
constexpr uint32_t kRequestMax = 4 * (2 + kFieldMax);

struct Request {
  std::string_view login, password, service, realm;
};

enum class Parse { kIncomplete, kComplete, kMalformed };

// Decodes the request at the start of `bytes`: kComplete with the four strings (views into
// `bytes`), kIncomplete when more bytes are needed, kMalformed when a length is over kFieldMax.
[[nodiscard]] Parse parse_request(std::string_view bytes, Request* request) noexcept;

// The verdict of one check, with the text that goes after "OK" or "NO".
struct Verdict {
  bool ok;
  char mark;         // for the log: '+' accepted, '-' refused, '?' no verdict
  const char* word;  // for the log
  const char* text;  // for the client
};

// The verdict on a status of axo_client_verify.
[[nodiscard]] const Verdict& verdict_of(int status) noexcept;
// The verdict on a request that is not one.
[[nodiscard]] const Verdict& malformed_verdict() noexcept;

// Asks the modules of `modules` for the login and password; the realm, when not empty, is the
// domain, else the login's own domain after its last split character. An empty login or
// password is refused without asking: no account can match it. Returns the client library's
// status (from axo_client_verify: never answered in lookup mode).
[[nodiscard]] int check(const char* modules, const Request& request) noexcept;

// Replaces `out` with the reply: a counted string of "OK" or "NO", a space and the text.
[[nodiscard]] bool encode_reply(const Verdict& verdict, str* out) noexcept;

}  // namespace axo::saslauthd

#endif
