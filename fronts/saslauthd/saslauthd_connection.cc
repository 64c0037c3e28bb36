// One connection of the password-check socket. The request buffer holds a password until the
// connection object goes, which wipes it.
#include "fronts/saslauthd/saslauthd_connection.h"

#include <string.h>

#include "fronts/front_log.h"

namespace axo::saslauthd {

bool Connection::input(std::string_view bytes, str* out) noexcept {
  // A whole request always fits: kRequestMax is the longest that parse_request takes.
  const size_t take = bytes.size() < kRequestMax - len_ ? bytes.size() : kRequestMax - len_;
  memcpy(buffer_ + len_, bytes.data(), take);
  len_ += static_cast<uint32_t>(take);
  Request request;
  switch (parse_request(std::string_view(buffer_, len_), &request)) {
    case Parse::kIncomplete:
      return false;
    case Parse::kMalformed:
      return answer(malformed_verdict(), {}, {}, out);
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
  const bool done = answer(verdict_of(check(modules_, request)), request.service,
                           std::string_view(account, n), out);
  // The log line holds the service: the request, password and all, goes only after it.
  explicit_bzero(buffer_, len_);
  return done;
}

bool Connection::truncated(str* out) noexcept {
  if (len_ == 0) return false;
  explicit_bzero(buffer_, len_);
  return answer(malformed_verdict(), {}, {}, out);
}

bool Connection::answer(const Verdict& verdict, std::string_view service, std::string_view account,
                        str* out) noexcept {
  axo::fronts::log_exchange(verdict.mark, service.empty() ? "-" : service, verdict.word, account);
  // Without memory for the reply the client gets none: it sees the connection end, a failure.
  if (!encode_reply(verdict, out)) str_truncate(out, 0);
  return true;
}

}  // namespace axo::saslauthd
