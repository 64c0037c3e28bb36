// One connection of the password-check socket. No state of its own: the serving loop keeps the
// bytes until the request is whole.
#include "fronts/saslauthd/saslauthd_connection.h"

#include <string.h>

#include "fronts/front_log.h"
#include "fronts/saslauthd/saslauthd_request.h"

namespace axo::saslauthd {
namespace {

bool reply(const Verdict& verdict, std::string_view service, std::string_view account, str* out) {
  axo::fronts::log_exchange(verdict.mark, service.empty() ? "-" : service, verdict.word, account);
  // Without memory for the reply the client gets none: it sees the connection end, a failure.
  if (!encode_reply(verdict, out)) str_truncate(out, 0);
  return true;
}

}  // namespace

bool answer(const char* modules, std::string_view bytes, bool end, str* out) noexcept {
  Request request;
  switch (parse_request(bytes, &request)) {
    case Parse::kIncomplete:
      return end && !bytes.empty() && reply(malformed_verdict(), {}, {}, out);
    case Parse::kMalformed:
      return reply(malformed_verdict(), {}, {}, out);
    case Parse::kComplete:
      break;
  }
  // The account as the log shows it: the login, and the realm when one was given.
  char account[2 * kFieldMax + 1];
  size_t n = request.login.size();
  memcpy(account, request.login.data(), n);
  if (!request.realm.empty()) {
    account[n++] = '@';
    memcpy(account + n, request.realm.data(), request.realm.size());
    n += request.realm.size();
  }
  return reply(verdict_of(check(modules, request)), request.service, std::string_view(account, n),
               out);
}

}  // namespace axo::saslauthd
