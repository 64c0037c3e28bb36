// Challenge-response credentials checked against a password held in plain form: CRAM-MD5, whose
// response is the HMAC-MD5 of the challenge keyed with the password. Stateless apart from the
// method that pwcmp_start selected.
#include <nettle/hmac.h>
#include <nettle/md5.h>
#include <string.h>
#include <strings.h>

#include "axo/protocol.h"
#include "pwcmp/pwcmp.h"
#include "util/secret.h"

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

}  // namespace

bool cram_md5_matches(std::string_view password, std::string_view challenge,
                      std::string_view response) noexcept {
  struct hmac_md5_ctx ctx;
  uint8_t digest[MD5_DIGEST_SIZE];
  hmac_md5_set_key(&ctx, password.size(), reinterpret_cast<const uint8_t*>(password.data()));
  hmac_md5_update(&ctx, challenge.size(), reinterpret_cast<const uint8_t*>(challenge.data()));
  hmac_md5_digest(&ctx, sizeof digest, digest);
  const bool match = axo::util::same_secret(
      response, std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  // The keyed state would let anyone who reads it answer further challenges.
  explicit_bzero(&ctx, sizeof ctx);
  explicit_bzero(digest, sizeof digest);
  return match;
}

int check_response_with(const str* credentials, const char* password) noexcept {
  const std::string_view challenge = slot(credentials, CRED_CHALLENGE);
  const std::string_view response = slot(credentials, CRED_RESPONSE);
  if (!is_cram_md5(slot(credentials, CRED_RESPONSE_TYPE)) || challenge.empty() ||
      response.empty() || password == nullptr)
    return ERR_NO_CREDENTIAL;
  if (response.size() != MD5_DIGEST_SIZE) return ERR_PERMANENT;
  return cram_md5_matches(password, challenge, response) ? 0 : ERR_PERMANENT;
}

int check_response(const str* credentials, const char* stored) noexcept {
  return check_response_with(credentials, stores_plain() ? stored : nullptr);
}

}  // namespace axo::pwcmp
