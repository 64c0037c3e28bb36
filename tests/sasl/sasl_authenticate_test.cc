// The two checks: the items they send (recorded by a fake module) and how the module's status
// becomes a SASL result.
#include "tests/sasl/sasl_fixture.h"

namespace {

using namespace axo::test;

class SaslAuthenticate : public SaslTest {
 protected:
  // A fake module that answers `answer`, enabled for every mechanism; the record's mechanism is
  // PLAIN (or CRAM-MD5), as sasl_start would have set it.
  FakeModule module(const std::string& answer, const std::map<std::string, std::string>& env = {},
                    const char* mechanism = "PLAIN") {
    FakeModule m(dir_, "m" + std::to_string(count_++));
    m.respond(answer);
    auto all = env;
    all["AXO_SASL_PLAIN"] = m.path();
    all["AXO_SASL_CRAM_MD5"] = m.path();
    init(all);
    for (const sasl_mechanism* row = sasl_mechanisms; row != nullptr; row = row->next)
      if (std::string(row->name) == mechanism) ex_.mechanism = row;
    return m;
  }
  int count_ = 0;
};

TEST_F(SaslAuthenticate, AccountAndDomain) {
  const std::string ok = response2(0, required_facts());
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    const char* account;
    std::string want_account, want_domain;
  } cases[] = {
      {"default domain", {{"TCPLOCALHOST", "mx.example.org"}}, "alice", "alice", "mx.example.org"},
      {"the account's own domain wins",
       {{"TCPLOCALHOST", "mx.example.org"}},
       "alice@example.com",
       "alice",
       "example.com"},
      {"split at the last split character", {}, "a@b@example.com", "a@b", "example.com"},
      {"no default domain", {}, "alice", "alice", ""},
      {"split characters from the environment",
       {{"AXO_ACCOUNT_SPLIT_CHARS", "%"}},
       "alice%example.com",
       "alice",
       "example.com"},
  };
  for (const auto& c : cases) {
    const FakeModule m = module(ok, c.env);
    EXPECT_EQ(SASL_ACCEPTED, sasl_authenticate_plain(&ex_, c.account, "pw")) << c.name;
    EXPECT_EQ(
        request2(
            {{CRED_ACCOUNT, c.want_account}, {CRED_DOMAIN, c.want_domain}, {CRED_PASSWORD, "pw"}}),
        m.request())
        << c.name;
  }
}

// Challenge and response go whole, NUL bytes and all; the caller's strings are only read.
TEST_F(SaslAuthenticate, ChallengeResponseItems) {
  const FakeModule m = module(response2(0, required_facts()), {}, "CRAM-MD5");
  const std::string challenge("<1\0.2@h>", 8), response("\0\x01\xff", 3);
  str c = bytes_of(challenge), r = bytes_of(response);
  EXPECT_EQ(SASL_ACCEPTED, sasl_authenticate_cram(&ex_, "alice@d", "CRAM-MD5", &c, &r));
  EXPECT_EQ(request2({{CRED_ACCOUNT, "alice"},
                      {CRED_DOMAIN, "d"},
                      {CRED_CHALLENGE, challenge},
                      {CRED_RESPONSE, response},
                      {CRED_RESPONSE_TYPE, "CRAM-MD5"}}),
            m.request());
  EXPECT_EQ(challenge, text(c));
  EXPECT_EQ(response, text(r));
  str_free(&c);
  str_free(&r);
}

// Only 0 and 100 are verdicts; whatever else happens, the service hears "unavailable".
TEST_F(SaslAuthenticate, StatusMapping) {
  const struct {
    const char* name;
    std::string answer;
    int want;
  } cases[] = {
      {"accepted", response2(0, required_facts()), SASL_ACCEPTED},
      {"rejected", response2(ERR_PERMANENT, {}), SASL_REJECTED},
      {"rejected, out of scope", response2(ERR_PERMANENT, {{FACT_OUTOFSCOPE, "1"}}), SASL_REJECTED},
      {"credential it cannot check (7)", response2(ERR_NO_CREDENTIAL, {}), SASL_UNAVAILABLE},
      {"input/output failure (4)", response2(ERR_IO, {}), SASL_UNAVAILABLE},
      {"configuration (6)", response2(ERR_CONFIG, {}), SASL_UNAVAILABLE},
      {"malformed response", bytes({0, 0, 1}), SASL_UNAVAILABLE},
      {"accepted without the facts", response2(0, {}), SASL_UNAVAILABLE},
  };
  for (const auto& c : cases) {
    module(c.answer);
    EXPECT_EQ(c.want, sasl_authenticate_plain(&ex_, "alice", "pw")) << c.name;
    module(c.answer, {}, "CRAM-MD5");
    str challenge = bytes_of("<c>"), response = bytes_of(std::string(16, 'r'));
    EXPECT_EQ(c.want, sasl_authenticate_cram(&ex_, "alice", "CRAM-MD5", &challenge, &response))
        << c.name;
    str_free(&challenge);
    str_free(&response);
  }
  // A module that cannot be run, and a record that no mechanism was started on.
  init({{"AXO_SASL_PLAIN", dir_ / "missing"}});
  ex_.mechanism = sasl_mechanisms;
  EXPECT_EQ(SASL_UNAVAILABLE, sasl_authenticate_plain(&ex_, "alice", "pw"));
  ex_.mechanism = nullptr;
  EXPECT_EQ(SASL_UNAVAILABLE, sasl_authenticate_plain(&ex_, "alice", "pw"));
}

// What can match no account is refused without asking the modules, never reported as a failure
// to check: an empty password or response, a name too long for a request.
TEST_F(SaslAuthenticate, RefusedWithoutAsking) {
  const FakeModule plain = module(response2(0, required_facts()));
  EXPECT_EQ(SASL_REJECTED, sasl_authenticate_plain(&ex_, "alice", ""));
  EXPECT_EQ(SASL_REJECTED, sasl_authenticate_plain(&ex_, std::string(256, 'a').c_str(), "pw"));
  EXPECT_EQ(SASL_REJECTED,
            sasl_authenticate_plain(&ex_, ("a@" + std::string(256, 'd')).c_str(), "pw"));
  EXPECT_FALSE(plain.called());
  const FakeModule cram = module(response2(0, required_facts()), {}, "CRAM-MD5");
  str challenge = bytes_of("<c>"), empty = {};
  EXPECT_EQ(SASL_REJECTED, sasl_authenticate_cram(&ex_, "alice", "CRAM-MD5", &challenge, &empty));
  EXPECT_FALSE(cram.called());
  str_free(&challenge);
}

}  // namespace
