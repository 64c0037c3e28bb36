// The hashing libraries that the password comparison loads on first use, in-process. This program
// stands in for dlopen (the comparison's calls reach this definition first), so that a library
// can be refused; it refuses while `refuse` is set and otherwise loads as usual. Every check
// needing a refused library says "nothing was checked", never "no match", and the next check
// loads the library once it can be had.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "axo/protocol.h"
#include "pwcmp/pwcmp.h"
#include "pwcmp/pwcmp_scheme.h"

namespace {

bool refuse = false;

}  // namespace

extern "C" void* dlopen(const char* file, int mode) noexcept {
  using Dlopen = void* (*)(const char*, int);
  static const auto real = reinterpret_cast<Dlopen>(dlsym(RTLD_NEXT, "dlopen"));
  return refuse ? nullptr : real(file, mode);
}

namespace {

using axo::pwcmp::SchemeMatch;

// slappasswd -h '{CRYPT}' -c '$6$%.8s' -s 'correct horse'
const std::string kSha512Crypt =
    "$6$J.Ng8ly.$xc3lGBUQnf84fYJEHdZlyn8k7RTncG4PMFNixoRMZzovHht5Bb3S9iVQyDgBZsEzxtMF1Fy4FGf"
    "UGKtjwSI9d/";
// slappasswd -o module-load=argon2 -h '{ARGON2}' -s 'correct horse'
const std::string kArgon2 =
    "$argon2i$v=19$m=4096,t=3,p=1$NfXG6axJJUVpSDzxL257lw$cOh3IBenMYAvW+Gfl0c1J8cPyUo7dV0odI"
    "CrY+GIVyk";
// RFC 2195's example exchange.
const std::string kChallenge = "<1896.697170952@postoffice.reston.mci.net>";
const std::string kDigest = "\xb9\x13\xa6\x02\xc7\xed\xa7\xa4\x95\xb4\xe6\xe7\x33\x4d\x38\x90";

// The stored value's scheme checked against `password`, as a number for the table below.
int scheme(const char* password, const std::string& stored) {
  return static_cast<int>(axo::pwcmp::scheme_matches(password, stored.c_str(), nullptr));
}
constexpr int kError = static_cast<int>(SchemeMatch::kError);
constexpr int kMatch = static_cast<int>(SchemeMatch::kMatch);
constexpr int kMismatch = static_cast<int>(SchemeMatch::kMismatch);

TEST(PwcmpLazy, RefusedLibraryIsNoCheckThenLoadsWhenItCan) {
  // CRAM-MD5 keys with the plain password "tanstaaftanstaaf"; the others hash "correct horse".
  const struct {
    const char* name;
    const char* password;
    int (*check)(const char* password);
    int refused, right, wrong;
  } cases[] = {
      {"crypt", "correct horse",
       [](const char* pw) { return axo::pwcmp::crypt_check(pw, kSha512Crypt.c_str()); }, -1, 0, 1},
      {"argon2", "correct horse",
       [](const char* pw) { return axo::pwcmp::crypt_check(pw, kArgon2.c_str()); }, -1, 0, 1},
      {"{CRYPT}", "correct horse",
       [](const char* pw) { return scheme(pw, "{CRYPT}" + kSha512Crypt); }, kError, kMatch,
       kMismatch},
      {"{ARGON2}", "correct horse", [](const char* pw) { return scheme(pw, "{ARGON2}" + kArgon2); },
       kError, kMatch, kMismatch},
      {"cram-md5", "tanstaaftanstaaf",
       [](const char* pw) {
         return axo::pwcmp::cram_md5_check(std::string_view(pw), kChallenge, kDigest);
       },
       -1, 0, 1},
  };
  // All refused first: a library, once loaded, stays loaded for the process.
  refuse = true;
  for (const auto& c : cases) {
    EXPECT_EQ(c.refused, c.check(c.password)) << c.name;
    EXPECT_EQ(c.refused, c.check("wrong")) << c.name;
  }
  refuse = false;
  for (const auto& c : cases) {
    EXPECT_EQ(c.right, c.check(c.password)) << c.name;
    EXPECT_EQ(c.wrong, c.check("wrong")) << c.name;
  }
}

}  // namespace
