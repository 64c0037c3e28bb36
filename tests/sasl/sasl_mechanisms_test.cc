// PLAIN, LOGIN and CRAM-MD5 step by step: the challenges, the results, and the request that each
// check sends, recorded by a fake module.
#include <nettle/hmac.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "sasl/sasl_internal.h"
#include "tests/client/lookup_mode_fixture.h"
#include "tests/sasl/sasl_fixture.h"

namespace {

using namespace axo::test;
using Strings = std::vector<std::string>;

// The two halves spell the same eight bytes, the first in lower case and the second in upper case.
// An answer ending in kHex therefore decodes to kDigest only if both cases of the letters are
// understood.
const std::string kHex = "0123456789abcdef0123456789ABCDEF";
const std::string kDigest = bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45,
                                   0x67, 0x89, 0xab, 0xcd, 0xef});

struct Case {
  const char* name;
  // Without a value the client sends no initial response and waits to be challenged. That differs
  // from an empty string: PLAIN without one gets an empty challenge first, while PLAIN with ""
  // ends at once as SASL_MALFORMED.
  std::optional<std::string> initial;
  // The client's answers in order, one for each challenge. The count matters: an exchange that
  // stops early, such as LOGIN after an empty user name, lists just the answers given until then.
  Strings responses;
  Strings challenges;  // for CRAM-MD5 only their count is compared
  int want;
  // The items the module received, made from the challenge sent; null when it was not asked.
  std::function<Items(const std::string& challenge)> sent;
};

class SaslMechanism : public SaslTest {
 protected:
  // Runs each case against a fresh fake module with its own numbered name, so a request recorded
  // for one case cannot pass for that of another. The case's name goes with every check, since all
  // cases share these lines.
  void run_cases(const std::string& mechanism, const std::vector<Case>& cases) {
    int n = 0;
    for (const Case& c : cases) {
      FakeModule module(dir_, "m" + std::to_string(n++));
      // The module accepts whatever it is asked. A SASL_REJECTED or SASL_MALFORMED in the tables
      // therefore comes from the library's own checks and not from the module.
      module.respond(response2(0, required_facts()));
      // Both variables name the same module, so one set-up serves all three mechanisms. LOGIN gets
      // no variable of its own here and has to work through AXO_SASL_PLAIN.
      init({{"AXO_SASL_PLAIN", module.path()}, {"AXO_SASL_CRAM_MD5", module.path()}});
      EXPECT_EQ(c.want, exchange(mechanism, c.initial, c.responses)) << c.name;
      // A CRAM-MD5 challenge contains the process id and the time, so its text cannot be written
      // into a table. The "c" in those cases just stands for one challenge.
      if (mechanism == "CRAM-MD5")
        EXPECT_EQ(c.challenges.size(), challenges_.size()) << c.name;
      else
        EXPECT_EQ(c.challenges, challenges_) << c.name;
      // A null function is a claim of its own: the library must decide without the module.
      // Checking the result alone would miss a request sent needlessly.
      if (c.sent == nullptr) {
        EXPECT_FALSE(module.called()) << c.name;
      } else {
        // The expected request can be built only after the exchange, because a CRAM-MD5 request
        // repeats the challenge that was sent. When an initial response settles the matter there
        // is no challenge; the empty string passed instead is ignored by plain().
        EXPECT_EQ(request2(c.sent(challenges_.empty() ? "" : challenges_[0])), module.request())
            << c.name;
      }
    }
  }
};

// Makes the expected request for PLAIN and for LOGIN, which send the module the same three items.
// The domain item is present even when it is empty.
std::function<Items(const std::string&)> plain(const std::string& account,
                                               const std::string& domain,
                                               const std::string& password) {
  // Captures copies, so the function kept in a Case does not depend on the lifetime of the
  // arguments given here.
  return [=](const std::string&) {
    return Items{{CRED_ACCOUNT, account}, {CRED_DOMAIN, domain}, {CRED_PASSWORD, password}};
  };
}

// The digest is expected as 16 raw bytes, not as the 32 digits the client sent. The domain stays
// empty, and the challenge goes along because the digest cannot be checked without it.
std::function<Items(const std::string&)> cram(const std::string& account,
                                              const std::string& digest) {
  return [=](const std::string& challenge) {
    return Items{{CRED_ACCOUNT, account},
                 {CRED_DOMAIN, ""},
                 {CRED_CHALLENGE, challenge},
                 {CRED_RESPONSE, digest},
                 {CRED_RESPONSE_TYPE, "CRAM-MD5"}};
  };
}

// Built by count, since a "\0" literal would convert to an empty string. Being a std::string, it
// also makes the joins in the tables work: Z + "alice" + Z + "pw" is 9 bytes.
const std::string Z(1, '\0');

// The message is an ignored identity, the account and the password, separated by NULs. Fewer than
// two NULs is malformed. An empty password or a 256-byte account is well formed but rejected
// without asking the module.
TEST_F(SaslMechanism, Plain) {
  run_cases(
      "PLAIN",
      {
          {"initial response",
           Z + "alice" + Z + "pw",
           {},
           {},
           SASL_ACCEPTED,
           plain("alice", "", "pw")},
          {"authorization identity ignored",
           "admin" + Z + "alice" + Z + "pw",
           {},
           {},
           SASL_ACCEPTED,
           plain("alice", "", "pw")},
          {"after an empty challenge",
           std::nullopt,
           {Z + "alice" + Z + "pw"},
           {""},
           SASL_ACCEPTED,
           plain("alice", "", "pw")},
          {"empty password is refused unasked", Z + "alice" + Z, {}, {}, SASL_REJECTED, nullptr},
          {"account too long for a request is refused unasked",
           Z + std::string(256, 'a') + Z + "pw",
           {},
           {},
           SASL_REJECTED,
           nullptr},
          {"password ends at a further NUL",
           Z + "alice" + Z + "pw" + Z + "x",
           {},
           {},
           SASL_ACCEPTED,
           plain("alice", "", "pw")},
          {"domain split off",
           Z + "alice@example.org" + Z + "pw",
           {},
           {},
           SASL_ACCEPTED,
           plain("alice", "example.org", "pw")},
          {"empty initial response", "", {}, {}, SASL_MALFORMED, nullptr},
          {"empty answer", std::nullopt, {""}, {""}, SASL_MALFORMED, nullptr},
          {"one NUL only", "alice" + Z + "pw", {}, {}, SASL_MALFORMED, nullptr},
          {"no NUL", "alice", {}, {}, SASL_MALFORMED, nullptr},
      });
}

// An initial response takes the place of the user name, so only the password is prompted for. An
// overlong domain is refused after the password prompt, not before it. Unlike in PLAIN, an empty
// password is malformed here rather than rejected.
TEST_F(SaslMechanism, Login) {
  run_cases("LOGIN",
            {
                {"prompted",
                 std::nullopt,
                 {"alice", "pw"},
                 {"Username:", "Password:"},
                 SASL_ACCEPTED,
                 plain("alice", "", "pw")},
                {"user name as initial response",
                 "alice",
                 {"pw"},
                 {"Password:"},
                 SASL_ACCEPTED,
                 plain("alice", "", "pw")},
                {"texts end at a NUL",
                 std::nullopt,
                 {"alice" + Z + "x", "pw" + Z + "y"},
                 {"Username:", "Password:"},
                 SASL_ACCEPTED,
                 plain("alice", "", "pw")},
                {"domain split off",
                 "bob@example.org",
                 {"pw"},
                 {"Password:"},
                 SASL_ACCEPTED,
                 plain("bob", "example.org", "pw")},
                {"domain too long for a request is refused unasked",
                 "bob@" + std::string(256, 'd'),
                 {"pw"},
                 {"Password:"},
                 SASL_REJECTED,
                 nullptr},
                {"empty initial response", "", {}, {}, SASL_MALFORMED, nullptr},
                {"empty user name", std::nullopt, {""}, {"Username:"}, SASL_MALFORMED, nullptr},
                {"empty password",
                 std::nullopt,
                 {"alice", ""},
                 {"Username:", "Password:"},
                 SASL_MALFORMED,
                 nullptr},
            });
}

// The answer is a user name, one space and exactly 32 characters. Characters that are no digits
// still reach the module: "zz" in place of the first pair gives the byte 0xff, and the other 15
// bytes stay as in kDigest. In "al ice " plus the digits, the extra space makes the answer
// malformed. An initial response, even an empty one, has a result of its own.
TEST_F(SaslMechanism, CramMd5) {
  run_cases(
      "CRAM-MD5",
      {
          {"lower-case digest",
           std::nullopt,
           {"alice 0123456789abcdef0123456789abcdef"},
           {"c"},
           SASL_ACCEPTED,
           cram("alice", kDigest)},
          {"upper-case digest, same bytes",
           std::nullopt,
           {"alice 0123456789ABCDEF0123456789ABCDEF"},
           {"c"},
           SASL_ACCEPTED,
           cram("alice", kDigest)},
          {"bytes that are no digits go to the module",
           std::nullopt,
           {"alice zz" + kHex.substr(2)},
           {"c"},
           SASL_ACCEPTED,
           cram("alice", bytes({0xff}) + kDigest.substr(1))},
          {"user name ends at a NUL",
           std::nullopt,
           {"ali" + Z + "ce " + kHex},
           {"c"},
           SASL_ACCEPTED,
           cram("ali", kDigest)},
          {"user name too long for a request is refused unasked",
           std::nullopt,
           {std::string(256, 'a') + " " + kHex},
           {"c"},
           SASL_REJECTED,
           nullptr},
          {"empty initial response refused", "", {}, {}, SASL_INITIAL_REFUSED, nullptr},
          {"initial response refused", "alice " + kHex, {}, {}, SASL_INITIAL_REFUSED, nullptr},
          {"empty answer", std::nullopt, {""}, {"c"}, SASL_MALFORMED, nullptr},
          {"no space", std::nullopt, {"alice" + kHex}, {"c"}, SASL_MALFORMED, nullptr},
          {"31 digits", std::nullopt, {"alice " + kHex.substr(1)}, {"c"}, SASL_MALFORMED, nullptr},
          {"33 digits", std::nullopt, {"alice " + kHex + "0"}, {"c"}, SASL_MALFORMED, nullptr},
          {"user name holding a space",
           std::nullopt,
           {"al ice " + kHex},
           {"c"},
           SASL_MALFORMED,
           nullptr},
      });
}

TEST_F(SaslMechanism, CramMd5Challenge) {
  // The module "m" is never asked, because both exchanges stop at the challenge; naming it just
  // enables the mechanism.
  init({{"AXO_SASL_CRAM_MD5", "m"}, {"TCPLOCALHOST", "mx.example.org"}});
  ASSERT_EQ(SASL_CONTINUE, exchange("CRAM-MD5", std::nullopt, {}));
  // The exchange runs in this process, so its own process id is expected. The dots are escaped,
  // and the last number must have exactly six digits.
  const std::regex shape("<" + std::to_string(getpid()) +
                         "\\.[0-9]+\\.[0-9]{6}@mx\\.example\\.org>");
  EXPECT_TRUE(std::regex_match(challenges_[0], shape)) << challenges_[0];
  EXPECT_EQ(challenges_[0], text(ex_.challenge)) << "kept for the check";
  // Without TCPLOCALHOST the host part falls back to "unknown". The ending "@unknown>" is 9
  // characters long, hence the 9 below.
  init({{"AXO_SASL_CRAM_MD5", "m"}});
  ASSERT_EQ(SASL_CONTINUE, exchange("CRAM-MD5", std::nullopt, {}));
  EXPECT_EQ("@unknown>", challenges_[0].substr(challenges_[0].size() - 9));

  str c = {};
  // With fixed values the padding can be checked exactly: 42 becomes 000042. The second call shows
  // that a negative first number and an empty host are formatted as they are, not refused.
  ASSERT_TRUE(axo::sasl::cram_challenge(&c, 1234, 1700000000, 42, "h"));
  EXPECT_EQ("<1234.1700000000.000042@h>", text(c));
  ASSERT_TRUE(axo::sasl::cram_challenge(&c, -5, 0, 999999, ""));
  EXPECT_EQ("<-5.0.999999@>", text(c));
  str_free(&c);
}

// The SASL result of a module's status.
int sasl_result(int status) {
  // A status other than 0 and ERR_PERMANENT is no verdict on the password, so it must not come out
  // as a rejection.
  if (status == 0) return SASL_ACCEPTED;
  return status == ERR_PERMANENT ? SASL_REJECTED : SASL_UNAVAILABLE;
}

// A service that also does lookups has AXO_LOOKUP_SECRET set: every mechanism still has the
// password (or the digest keyed with it) checked, on every transport. A module that checks
// refuses a wrong one; a socket module in lookup mode cannot answer, and a check is never
// accepted there.
TEST_F(SaslMechanism, NeverAnsweredInLookupMode) {
  LookupModeModules modules;
  // Works in two parts, because the answer depends on a challenge not known beforehand. The
  // exchange without answers stops at SASL_CONTINUE and leaves the challenge and the state in the
  // fixture; the digest is then made and passed to step() directly. Returns -1 when no challenge
  // came.
  const auto cram_md5 = [&](const std::string& password) {
    if (exchange("CRAM-MD5", std::nullopt, {}) != SASL_CONTINUE) return -1;
    unsigned char digest[MD5_DIGEST_SIZE];
    hmac_md5_ctx ctx;
    // The password is the key and the challenge is the message. Swapping them would give a digest
    // that even the right password fails with.
    hmac_md5_set_key(&ctx, password.size(), reinterpret_cast<const uint8_t*>(password.data()));
    hmac_md5_update(&ctx, challenges_[0].size(),
                    reinterpret_cast<const uint8_t*>(challenges_[0].data()));
    hmac_md5_digest(&ctx, sizeof digest, digest);
    str answer = bytes_of("alice " + hex(std::string(reinterpret_cast<char*>(digest), 16)));
    const int r = ex_.step(&ex_, &answer, &challenge_);
    str_free(&answer);
    return r;
  };
  for (const auto& t : modules.transports()) {
    init({{"AXO_SASL_PLAIN", t.module},
          {"AXO_SASL_CRAM_MD5", t.module},
          {"AXO_LOOKUP_SECRET", kLookupSecret}});
    // Each transport brings its own expected module status for both passwords, as not every
    // transport can give a verdict in lookup mode. The three mechanisms must agree on it.
    for (const auto& [password, want] : {std::pair<std::string, int>{"wrong", t.wrong_password},
                                         {kRightPassword, t.right_password}}) {
      const std::string what = t.name + " with the password " + password;
      EXPECT_EQ(sasl_result(want), exchange("PLAIN", Z + "alice" + Z + password, {})) << what;
      EXPECT_EQ(sasl_result(want), exchange("LOGIN", std::nullopt, {"alice", password})) << what;
      EXPECT_EQ(sasl_result(want), cram_md5(password)) << what;
    }
  }
}

}  // namespace
