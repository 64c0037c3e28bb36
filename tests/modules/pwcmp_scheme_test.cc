// Directory password schemes, with values made by independent tools: slapd's slappasswd ({SSHA},
// {SHA}, {CRYPT}, {ARGON2}), openssl dgst and base64 ({SSHA256}, {SSHA512}), mkpasswd (yescrypt).
#include "pwcmp/pwcmp_scheme.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/testkit.h"

namespace {

using axo::pwcmp::scheme_matches;
using axo::pwcmp::scheme_plain;
using axo::pwcmp::SchemeMatch;

const std::string kPw = "correct horse";
// slappasswd -h '{SSHA}' -s 'correct horse'
const std::string kSsha = "{SSHA}w4WcleNyzuaAWf/3VTrVUn15eSCpZC8K";
// slappasswd -h '{SHA}' -s 'correct horse'
const std::string kSha = "{SHA}L55TUjtiq8FBorTWAZ0jy6g129A=";
// (printf 'correct horse'; printf NaCl4you) | openssl dgst -sha256 -binary, the salt appended,
// openssl base64 -A; the same with -sha512
const std::string kSsha256 = "{SSHA256}o9ljQXWo9Lz5BbnstuZd2Ezb9R1DWcgv8QfsFWN7X2NOYUNsNHlvdQ==";
const std::string kSsha512 =
    "{SSHA512}TvvFdM72GBjT03XiWUstoTkSeYxlLAgJC03y+sAfneGBO9XpHdVroiVg31S2bKZ2Ognr8V6PvJxfKInv1eJ9"
    "VU5hQ2w0eW91";
// slappasswd -h '{CRYPT}' -c '$6$%.8s' -s 'correct horse'
const std::string kCryptSha512 =
    "{CRYPT}$6$J.Ng8ly.$xc3lGBUQnf84fYJEHdZlyn8k7RTncG4PMFNixoRMZzovHht5Bb3S9iVQyDgBZsEzxtMF1Fy4FGf"
    "UGKtjwSI9d/";
// mkpasswd -m yescrypt 'correct horse'
const std::string kYescrypt =
    "$y$j9T$2TMaM6bT2xDg8YcmA1L3./$yyLCuPd1FmJ5WuovvQADO7vT.UqFUKUQe3lIKxjExA/";
// slappasswd -o module-load=argon2 -h '{ARGON2}' -s 'correct horse'
const std::string kArgon2 =
    "{ARGON2}$argon2i$v=19$m=4096,t=3,p=1$NfXG6axJJUVpSDzxL257lw$cOh3IBenMYAvW+Gfl0c1J8cPyUo7dV0odI"
    "CrY+GIVyk";

// One character of the encoded value changed, past the scheme.
std::string flipped(std::string v) {
  // The third character from the end keeps clear of base64 padding, which is at most two
  // characters. For kSsha, ending in "ZC8K", the C becomes an A; a character that is already A
  // becomes B, so the value does change.
  char& c = v[v.size() - 3];
  c = c == 'A' ? 'B' : 'A';
  return v;
}

// The substr calls cut off the scheme to put another in its place: 6 characters for {SSHA}, 5 for
// {SHA}, 9 for {SSHA256}, 8 for {ARGON2}. The size of the decoded value then decides. kSsha
// decodes to 24 bytes, a SHA-1 digest of 20 and a salt of 4, which is too long for {SHA}; kSha has
// the 20 alone, which {SSHA} refuses for want of a salt. kSsha256 has 32 + 8 = 40 bytes, fewer
// than the 64 of a SHA-512 digest.
TEST(PwcmpScheme, Table) {
  const struct {
    const char* name;
    std::string password, stored;
    SchemeMatch want;
  } cases[] = {
      {"ssha", kPw, kSsha, SchemeMatch::kMatch},
      {"ssha lower-case scheme", kPw, "{ssha}" + kSsha.substr(6), SchemeMatch::kMatch},
      {"ssha wrong", kPw + "!", kSsha, SchemeMatch::kMismatch},
      {"ssha altered", kPw, flipped(kSsha), SchemeMatch::kMismatch},
      {"ssha without salt is no ssha", kPw, "{SSHA}" + kSha.substr(5), SchemeMatch::kMismatch},
      {"sha", kPw, kSha, SchemeMatch::kMatch},
      {"sha wrong", "Correct horse", kSha, SchemeMatch::kMismatch},
      {"sha with trailing bytes", kPw, "{SHA}" + kSsha.substr(6), SchemeMatch::kMismatch},
      {"ssha256", kPw, kSsha256, SchemeMatch::kMatch},
      {"ssha256 wrong", "correct horsE", kSsha256, SchemeMatch::kMismatch},
      {"ssha256 read as ssha512", kPw, "{SSHA512}" + kSsha256.substr(9), SchemeMatch::kMismatch},
      {"ssha512", kPw, kSsha512, SchemeMatch::kMatch},
      {"ssha512 wrong", "", kSsha512, SchemeMatch::kMismatch},
      {"not base64", kPw, "{SSHA}!!!!", SchemeMatch::kMismatch},
      {"empty value", kPw, "{SSHA}", SchemeMatch::kMismatch},
      {"very long value", kPw, "{SSHA512}" + std::string(4000, 'A'), SchemeMatch::kMismatch},
      {"crypt sha-512", kPw, kCryptSha512, SchemeMatch::kMatch},
      {"crypt sha-512 wrong", "x", kCryptSha512, SchemeMatch::kMismatch},
      {"crypt yescrypt", kPw, "{crypt}" + kYescrypt, SchemeMatch::kMatch},
      {"crypt yescrypt wrong", kPw + " ", "{CRYPT}" + kYescrypt, SchemeMatch::kMismatch},
      {"crypt unusable setting", kPw, "{CRYPT}*", SchemeMatch::kMismatch},
      {"argon2", kPw, kArgon2, SchemeMatch::kMatch},
      {"argon2 wrong", "correct", kArgon2, SchemeMatch::kMismatch},
      {"argon2 inside crypt", kPw, "{CRYPT}" + kArgon2.substr(8), SchemeMatch::kMatch},
      {"argon2 scheme holding a crypt value", kPw, "{ARGON2}" + kYescrypt, SchemeMatch::kMismatch},
      {"cleartext", kPw, "{CLEARTEXT}" + kPw, SchemeMatch::kMatch},
      {"cleartext wrong", "correct horse ", "{CLEARTEXT}" + kPw, SchemeMatch::kMismatch},
      {"plain", kPw, kPw, SchemeMatch::kMatch},
      {"plain wrong", kPw, kPw + "x", SchemeMatch::kMismatch},
      {"a hashed value is no plain value", kSsha, kSsha, SchemeMatch::kMismatch},
      {"brace never closed is plain", "{SSHA", "{SSHA", SchemeMatch::kMatch},
      {"unknown scheme", kPw, "{MD5}X03MO1qnZdYdgyfeuILPmQ==", SchemeMatch::kUnknown},
      {"unknown even for its own text", "{SMD5}x", "{SMD5}x", SchemeMatch::kUnknown},
      {"empty scheme", kPw, "{}" + kPw, SchemeMatch::kUnknown},
  };
  // Only the verdict is compared here. kUnknown is distinct from kMismatch, so a caller can tell a
  // scheme that is not supported from a wrong password.
  for (const auto& c : cases) {
    std::string_view scheme;
    EXPECT_EQ(c.want, scheme_matches(c.password.c_str(), c.stored.c_str(), &scheme)) << c.name;
  }
  // For an unknown scheme the third argument receives its name without the braces. This is an
  // ASSERT because the name is worth comparing only after that verdict.
  std::string_view scheme;
  ASSERT_EQ(SchemeMatch::kUnknown, scheme_matches(kPw.c_str(), "{SMD5}abc", &scheme));
  EXPECT_EQ("SMD5", scheme);
}

// Fresh salts every run: what slappasswd writes today verifies, whatever salt it chose.
TEST(PwcmpScheme, FreshSlappasswdValues) {
  // The -c format shapes the salt of {CRYPT} alone: "$6$" selects SHA-512 crypt and "%.16s" allows
  // 16 salt characters. The password holds spaces and a slash to show that they pass unaltered.
  for (const char* scheme : {"{SSHA}", "{SHA}", "{CRYPT}"}) {
    const auto o = axo::test::run(
        {.argv = {"slappasswd", "-h", scheme, "-c", "$6$%.16s", "-s", "s3cret w/ space"}});
    // GTEST_SKIP returns from the whole test, so a machine where slappasswd cannot run, or lacks
    // one of the schemes, reports a skip and not a failure.
    if (o.status != 0) GTEST_SKIP() << "slappasswd: " << o.err;
    // The tool may end its output with a newline, which would otherwise count as part of the
    // stored value.
    const std::string value = o.out.substr(0, o.out.find('\n'));
    // A caller with no use for the scheme's name passes null.
    EXPECT_EQ(SchemeMatch::kMatch, scheme_matches("s3cret w/ space", value.c_str(), nullptr))
        << value;
    EXPECT_EQ(SchemeMatch::kMismatch, scheme_matches("s3cret w/ spacE", value.c_str(), nullptr))
        << value;
  }
}

// A plain form exists for text without a scheme and for {CLEARTEXT} in either case. "{cleartext}"
// with nothing after it yields an empty string, which differs from having no plain form, and
// "{open" has no closing brace, so all of it is the password.
TEST(PwcmpScheme, PlainFormOnly) {
  const struct {
    std::string stored;
    const char* plain;  // null: no plain form
  } cases[] = {{"s3cret", "s3cret"},   {"{CLEARTEXT}s3cret", "s3cret"}, {"{cleartext}", ""},
               {"{SSHA}abc", nullptr}, {"{CRYPT}$6$x$y", nullptr},      {"{NOSUCH}abc", nullptr},
               {"{open", "{open"}};
  for (const auto& c : cases) {
    // Reset for each case, so that a pointer left by the case before cannot pass for a result.
    const char* plain = nullptr;
    EXPECT_EQ(c.plain != nullptr, scheme_plain(c.stored.c_str(), &plain)) << c.stored;
    // The EXPECT above lets the test go on after a failure, so the pointer is tested before it is
    // compared as a C string.
    if (c.plain != nullptr && plain != nullptr) {
      EXPECT_STREQ(c.plain, plain) << c.stored;
    }
  }
}

}  // namespace
