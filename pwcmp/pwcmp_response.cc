// Challenge-response credentials checked against a password held in plain form: CRAM-MD5, whose
// response is the HMAC-MD5 of the challenge keyed with the password. Stateless apart from the
// method that pwcmp_start selected. Nettle is loaded on the first response, so that the programs
// that link this do not load it at every start.
#include <nettle/hmac.h>
#include <nettle/md5.h>
#include <string.h>
#include <strings.h>

#include "axo/protocol.h"
#include "pwcmp/pwcmp.h"
#include "util/lazy_library.h"
#include "util/secret.h"

// The name a Nettle function has in the library: its header renames each with a macro.
#define AXO_NETTLE_NAME(function) AXO_NETTLE_QUOTE(function)
#define AXO_NETTLE_QUOTE(name) #name

namespace axo::pwcmp {
namespace {

constexpr std::string_view kCramMd5 = "CRAM-MD5";

std::string_view slot(const str* credentials, int number) {
  const str& value = credentials[number];
  return {value.s, value.len};
}

bool is_cram_md5(std::string_view type) {
  return type.size() == kCramMd5.size() &&
         strncasecmp(type.data(), kCramMd5.data(), type.size()) == 0;
}

axo::util::LazyLibrary nettle(AXO_NETTLE_SONAME);

}  // namespace

int cram_md5_check(std::string_view password, std::string_view challenge,
                   std::string_view response) noexcept {
  auto* set_key = nettle.function<decltype(hmac_md5_set_key)>(AXO_NETTLE_NAME(hmac_md5_set_key));
  auto* update = nettle.function<decltype(hmac_md5_update)>(AXO_NETTLE_NAME(hmac_md5_update));
  auto* digest_of = nettle.function<decltype(hmac_md5_digest)>(AXO_NETTLE_NAME(hmac_md5_digest));
  if (set_key == nullptr || update == nullptr || digest_of == nullptr) return -1;
  struct hmac_md5_ctx ctx;
  uint8_t digest[MD5_DIGEST_SIZE];
  set_key(&ctx, password.size(), reinterpret_cast<const uint8_t*>(password.data()));
  update(&ctx, challenge.size(), reinterpret_cast<const uint8_t*>(challenge.data()));
  digest_of(&ctx, sizeof digest, digest);
  const bool match = axo::util::same_secret(
      response, std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  // The keyed state would let anyone who reads it answer further challenges.
  explicit_bzero(&ctx, sizeof ctx);
  explicit_bzero(digest, sizeof digest);
  return match ? 0 : 1;
}

int check_response_with(const str* credentials, const char* password) noexcept {
  const std::string_view challenge = slot(credentials, CRED_CHALLENGE);
  const std::string_view response = slot(credentials, CRED_RESPONSE);
  if (!is_cram_md5(slot(credentials, CRED_RESPONSE_TYPE)) || challenge.empty() ||
      response.empty() || password == nullptr)
    return ERR_NO_CREDENTIAL;
  if (response.size() != MD5_DIGEST_SIZE) return ERR_PERMANENT;
  const int r = cram_md5_check(password, challenge, response);
  if (r < 0) return ERR_IO;  // nothing was checked: never "wrong password"
  return r == 0 ? 0 : ERR_PERMANENT;
}

int check_response(const str* credentials, const char* stored) noexcept {
  return check_response_with(credentials, stores_plain() ? stored : nullptr);
}

}  // namespace axo::pwcmp
