// Argon2 verification with the reference library. The variant comes from the value's own prefix,
// so a value of one variant never verifies as another. The library is loaded on the first Argon2
// value, so that programs whose checks never meet one do not load it at every start.
#include "pwcmp/pwcmp_argon2.h"

#include <argon2.h>
#include <string.h>

#include <string_view>

#include "util/lazy_library.h"

namespace axo::pwcmp {
namespace {

struct Variant {
  std::string_view prefix;
  argon2_type type;
};

constexpr Variant kVariants[] = {
    {"$argon2id$", Argon2_id},
    {"$argon2i$", Argon2_i},
    {"$argon2d$", Argon2_d},
};

const Variant* variant_of(const char* stored) {
  const std::string_view value(stored);
  for (const Variant& v : kVariants)
    if (value.starts_with(v.prefix)) return &v;
  return nullptr;
}

axo::util::LazyLibrary library(AXO_ARGON2_SONAME);

}  // namespace

bool is_argon2(const char* stored) noexcept { return variant_of(stored) != nullptr; }

int argon2_check(const char* password, const char* stored) noexcept {
  const Variant* variant = variant_of(stored);
  if (variant == nullptr) return 1;
  auto* verify = library.function<decltype(argon2_verify)>("argon2_verify");
  if (verify == nullptr) return -1;
  // The library compares the computed hash with the stored one in constant time and answers
  // ARGON2_OK only for a match; a malformed value, an unmet cost or a mismatch are all "no".
  return verify(stored, password, strlen(password), variant->type) == ARGON2_OK ? 0 : 1;
}

}  // namespace axo::pwcmp
