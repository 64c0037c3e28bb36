// The password-check socket's request and reply, and the check behind it. Every copy of the
// password is wiped before it is released.
#include "fronts/saslauthd/saslauthd_request.h"

#include <string.h>

#include "axo/client.h"

namespace axo::saslauthd {
namespace {

// One counted string at the start of *rest, which loses it.
Parse take(std::string_view* rest, std::string_view* field) {
  if (rest->size() < 2) return Parse::kIncomplete;
  const uint32_t len = static_cast<uint32_t>(static_cast<unsigned char>((*rest)[0])) << 8 |
                       static_cast<unsigned char>((*rest)[1]);
  if (len > kFieldMax) return Parse::kMalformed;
  if (rest->size() - 2 < len) return Parse::kIncomplete;
  *field = rest->substr(2, len);
  rest->remove_prefix(2 + len);
  return Parse::kComplete;
}

// The credentials of one check, wiped and released however it ends.
struct Credentials {
  axo_credential item[3] = {};
  Credentials() = default;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials() {
    for (axo_credential& c : item) {
      if (c.value.s != nullptr) explicit_bzero(c.value.s, c.value.size);
      str_free(&c.value);
    }
  }
};

bool put(axo_credential* item, uint32_t type, std::string_view bytes) {
  item->type = type;
  return str_copyb(&item->value, bytes.data(), static_cast<uint32_t>(bytes.size())) != 0;
}

}  // namespace

Parse parse_request(std::string_view bytes, Request* request) noexcept {
  std::string_view* fields[] = {&request->login, &request->password, &request->service,
                                &request->realm};
  for (std::string_view* field : fields) {
    const Parse p = take(&bytes, field);
    if (p != Parse::kComplete) return p;
  }
  return Parse::kComplete;
}

const Verdict& verdict_of(int status) noexcept {
  static constexpr Verdict kAccepted = {true, '+', "accepted", ""};
  // The same words whether the account is unknown or the password wrong.
  static constexpr Verdict kRejected = {false, '-', "rejected", " authentication failed"};
  static constexpr Verdict kUnavailable = {false, '?', "unavailable",
                                           " temporary failure, try again later"};
  if (status == 0) return kAccepted;
  return status == ERR_PERMANENT ? kRejected : kUnavailable;
}

const Verdict& malformed_verdict() noexcept {
  static constexpr Verdict kMalformed = {false, '-', "malformed", " malformed request"};
  return kMalformed;
}

int check(const char* modules, const Request& request) noexcept {
  if (request.login.empty() || request.password.empty()) return ERR_PERMANENT;
  // Byte strings, not texts: a NUL inside the login reaches the module as it is instead of
  // cutting the login short to some other account.
  Credentials c;
  if (!put(&c.item[0], CRED_ACCOUNT, request.login) ||
      !put(&c.item[1], CRED_DOMAIN, request.realm) ||
      !put(&c.item[2], CRED_PASSWORD, request.password))
    return ERR_IO;
  if (request.realm.empty() && !axo_client_split_account(&c.item[0].value, &c.item[1].value))
    return ERR_IO;
  return axo_client_verify(modules, 3, c.item);
}

bool encode_reply(const Verdict& verdict, str* out) noexcept {
  const size_t len = 2 + strlen(verdict.text);
  const char head[4] = {static_cast<char>(len >> 8), static_cast<char>(len & 0xFF),
                        verdict.ok ? 'O' : 'N', verdict.ok ? 'K' : 'O'};
  return str_copyb(out, head, 4) && str_cats(out, verdict.text);
}

}  // namespace axo::saslauthd
