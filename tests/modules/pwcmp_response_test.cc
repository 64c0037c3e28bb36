// Challenge-response credentials checked by the password comparison: CRAM-MD5 against a password
// held in plain form, with digests from RFC 2195 and from Python's hmac module.
#include <gtest/gtest.h>

#include <string>

#include "axo/protocol.h"
#include "pwcmp/pwcmp.h"

namespace {

// Bytes from hexadecimal digits.
std::string unhex(const std::string& hex) {
  // Two digits make one byte, so "b913" gives 0xb9 and 0x13. The bound i + 1 < size leaves out an
  // odd last digit.
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

const std::string kChallenge = "<1896.697170952@postoffice.reston.mci.net>";
const std::string kPassword = "tanstaaftanstaaf";
const std::string kDigest = unhex("b913a602c7eda7a495b4e6e7334d3890");

// The module's credential slots for one request; an empty text is an absent slot.
struct Slots {
  // The strings own the bytes and slots only points into them, so a Slots must outlive every use
  // of what get() returned.
  std::string values[AXO_CRED_SLOTS];
  str slots[AXO_CRED_SLOTS] = {};
  // Filled anew on every call, because a copied Slots still carries pointers into the strings it
  // was copied from. Call it on the final object, after the last change to values.
  const str* get() {
    for (int i = 0; i < AXO_CRED_SLOTS; ++i)
      slots[i] = {values[i].data(), static_cast<uint32_t>(values[i].size()),
                  static_cast<uint32_t>(values[i].size() + 1)};
    return slots;
  }
};

Slots cram(const std::string& type, const std::string& challenge, const std::string& response) {
  Slots s;
  s.values[CRED_ACCOUNT] = "tim";
  s.values[CRED_CHALLENGE] = challenge;
  s.values[CRED_RESPONSE] = response;
  s.values[CRED_RESPONSE_TYPE] = type;
  return s;
}

// Two kinds of refusal are kept apart. A full exchange whose digest does not fit, even one of the
// wrong length, gives ERR_PERMANENT; a missing part, another type or no plain password gives
// ERR_NO_CREDENTIAL.
TEST(PwcmpResponse, CramMd5) {
  std::string flipped = kDigest;
  // The last byte goes from 0x90 to 0x91, so the length stays 16 and only the content can cause
  // the refusal.
  flipped[15] ^= 1;
  // HMAC-MD5 works in blocks of 64 bytes and first hashes a longer key, which 80 bytes bring
  // about.
  const std::string long_key(80, 'k');
  // The length 5 is needed: without it the string would end at the NUL and hold only "<a".
  const std::string nul_challenge("<a\0b>", 5);
  const struct {
    const char* name;
    Slots slots;
    const char* password;
    int want;
  } cases[] = {
      {"RFC 2195 example", cram("CRAM-MD5", kChallenge, kDigest), kPassword.c_str(), 0},
      {"type in lower case", cram("cram-md5", kChallenge, kDigest), kPassword.c_str(), 0},
      {"key longer than a block, challenge holding NUL",
       cram("CRAM-MD5", nul_challenge, unhex("fe5eeeb7dfc4d71e4a0bff48b363e680")), long_key.c_str(),
       0},
      {"wrong password", cram("CRAM-MD5", kChallenge, kDigest), "tanstaaftanstaaF", ERR_PERMANENT},
      {"one bit off", cram("CRAM-MD5", kChallenge, flipped), kPassword.c_str(), ERR_PERMANENT},
      {"other challenge", cram("CRAM-MD5", kChallenge + " ", kDigest), kPassword.c_str(),
       ERR_PERMANENT},
      {"digest cut short", cram("CRAM-MD5", kChallenge, kDigest.substr(0, 15)), kPassword.c_str(),
       ERR_PERMANENT},
      {"digest in hex, not bytes", cram("CRAM-MD5", kChallenge, "b913a602c7eda7a495b4e6e7334d3890"),
       kPassword.c_str(), ERR_PERMANENT},
      {"other type", cram("CRAM-SHA1", kChallenge, kDigest), kPassword.c_str(), ERR_NO_CREDENTIAL},
      {"type with a trailing byte", cram("CRAM-MD5x", kChallenge, kDigest), kPassword.c_str(),
       ERR_NO_CREDENTIAL},
      {"no type", cram("", kChallenge, kDigest), kPassword.c_str(), ERR_NO_CREDENTIAL},
      {"no challenge", cram("CRAM-MD5", "", kDigest), kPassword.c_str(), ERR_NO_CREDENTIAL},
      {"no response", cram("CRAM-MD5", kChallenge, ""), kPassword.c_str(), ERR_NO_CREDENTIAL},
      {"only a hash known", cram("CRAM-MD5", kChallenge, kDigest), nullptr, ERR_NO_CREDENTIAL},
  };
  // Taken by value since get() writes to slots and the table is const.
  for (auto c : cases)
    EXPECT_EQ(c.want, axo::pwcmp::check_response_with(c.slots.get(), c.password)) << c.name;
}

// Only the plain method holds the password itself; a hash or a program's stored value cannot key
// the digest.
TEST(PwcmpResponse, OnlyThePlainMethodChecks) {
  Slots slots = cram("CRAM-MD5", kChallenge, kDigest);
  const struct {
    const char* method;
    int want;
  } cases[] = {{"plain", 0}, {"crypt", ERR_NO_CREDENTIAL}, {"/bin/cat", ERR_NO_CREDENTIAL}};
  for (const auto& c : cases) {
    ASSERT_EQ(1, pwcmp_start(c.method)) << c.method;
    EXPECT_EQ(c.want, axo::pwcmp::check_response(slots.get(), kPassword.c_str())) << c.method;
    pwcmp_stop();
  }
  // The loop's last pwcmp_stop left no method active, so even the right password and digest are
  // not checked.
  EXPECT_EQ(ERR_NO_CREDENTIAL, axo::pwcmp::check_response(slots.get(), kPassword.c_str()))
      << "no method";
}

}  // namespace
