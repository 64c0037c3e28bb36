// Directory password schemes: the salted and unsalted SHA forms computed with nettle, {CRYPT} and
// {ARGON2} through the crypt method's own paths, plain values compared as text.
#include "pwcmp/pwcmp_scheme.h"

#include <nettle/base64.h>
#include <nettle/nettle-meta.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>
#include <string.h>
#include <strings.h>

#include "pwcmp/pwcmp.h"
#include "pwcmp/pwcmp_argon2.h"
#include "util/secret.h"

namespace axo::pwcmp {
namespace {

enum class Kind { kCrypt, kArgon2, kDigest, kClear };

struct Scheme {
  std::string_view name;
  Kind kind;
  const nettle_hash* hash;  // for kDigest
  bool salted;
};

constexpr Scheme kSchemes[] = {
    {"CRYPT", Kind::kCrypt, nullptr, false},
    {"ARGON2", Kind::kArgon2, nullptr, false},
    {"SHA", Kind::kDigest, &nettle_sha1, false},
    {"SSHA", Kind::kDigest, &nettle_sha1, true},
    {"SSHA256", Kind::kDigest, &nettle_sha256, true},
    {"SSHA512", Kind::kDigest, &nettle_sha512, true},
    {"CLEARTEXT", Kind::kClear, nullptr, false},
};

// The longest digest and a salt that no tool writes longer.
constexpr size_t kMaxDecoded = SHA512_DIGEST_SIZE + 256;

// Splits "{NAME}rest"; false for a value without a scheme prefix.
bool split(const char* stored, std::string_view* name, const char** rest) {
  if (stored[0] != '{') return false;
  const char* close = strchr(stored + 1, '}');
  if (close == nullptr) return false;
  *name = std::string_view(stored + 1, static_cast<size_t>(close - stored - 1));
  *rest = close + 1;
  return true;
}

const Scheme* find(std::string_view name) {
  for (const Scheme& s : kSchemes)
    if (s.name.size() == name.size() && strncasecmp(s.name.data(), name.data(), name.size()) == 0)
      return &s;
  return nullptr;
}

// Decodes standard base64 into `out`; the number of bytes, or -1 when it does not decode.
long decode(const char* text, uint8_t* out, size_t room) {
  const size_t len = strlen(text);
  if (BASE64_DECODE_LENGTH(len) > room) return -1;
  struct base64_decode_ctx ctx;
  base64_decode_init(&ctx);
  size_t done = room;
  if (!base64_decode_update(&ctx, &done, out, len, text) || !base64_decode_final(&ctx)) return -1;
  return static_cast<long>(done);
}

// The digest of the password followed by the salt, hash.digest_size bytes at `digest`.
void digest_of(const nettle_hash& hash, std::string_view password, const uint8_t* salt,
               size_t salt_len, uint8_t* digest) {
  union {
    sha1_ctx sha1;
    sha256_ctx sha256;
    sha512_ctx sha512;
  } ctx;  // room for any of the schemes' hashes
  hash.init(&ctx);
  hash.update(&ctx, password.size(), reinterpret_cast<const uint8_t*>(password.data()));
  hash.update(&ctx, salt_len, salt);
  hash.digest(&ctx, hash.digest_size, digest);
  explicit_bzero(&ctx, sizeof ctx);
}

bool digest_matches(const Scheme& scheme, const char* password, const char* value) {
  uint8_t decoded[kMaxDecoded];
  const long n = decode(value, decoded, sizeof decoded);
  uint8_t computed[SHA512_DIGEST_SIZE];
  const size_t size = scheme.hash->digest_size;
  // Unsalted: exactly a digest. Salted: a digest and at least one byte of salt.
  if (n < 0 || (scheme.salted ? static_cast<size_t>(n) <= size : static_cast<size_t>(n) != size))
    return false;
  digest_of(*scheme.hash, password, decoded + size, static_cast<size_t>(n) - size, computed);
  const bool match =
      axo::util::same_secret(std::string_view(reinterpret_cast<const char*>(computed), size),
                             std::string_view(reinterpret_cast<const char*>(decoded), size));
  explicit_bzero(computed, sizeof computed);
  explicit_bzero(decoded, sizeof decoded);
  return match;
}

}  // namespace

SchemeMatch scheme_matches(const char* password, const char* stored,
                           std::string_view* scheme_name) noexcept {
  std::string_view name;
  const char* value = stored;
  const Scheme* scheme = nullptr;
  if (split(stored, &name, &value)) {
    scheme = find(name);
    if (scheme == nullptr) {
      if (scheme_name != nullptr) *scheme_name = name;
      return SchemeMatch::kUnknown;
    }
  }
  bool match = false;
  int checked = 1;  // crypt_check's answer for the two schemes that use it
  switch (scheme == nullptr ? Kind::kClear : scheme->kind) {
    case Kind::kClear:
      match = axo::util::same_secret(password, value);
      break;
    case Kind::kCrypt:
      checked = crypt_check(password, value);
      match = checked == 0;
      break;
    case Kind::kArgon2:
      if (is_argon2(value)) checked = argon2_check(password, value);
      match = checked == 0;
      break;
    case Kind::kDigest:
      match = digest_matches(*scheme, password, value);
      break;
  }
  if (checked < 0) return SchemeMatch::kError;
  return match ? SchemeMatch::kMatch : SchemeMatch::kMismatch;
}

bool scheme_plain(const char* stored, const char** plain) noexcept {
  std::string_view name;
  const char* value = stored;
  if (split(stored, &name, &value)) {
    const Scheme* scheme = find(name);
    if (scheme == nullptr || scheme->kind != Kind::kClear) return false;
  }
  *plain = value;
  return true;
}

}  // namespace axo::pwcmp
