// The list of enabled mechanisms built from the environment, the start of an exchange, and the
// release of an exchange record's strings.
#include "tests/sasl/sasl_fixture.h"

namespace {

using namespace axo::test;
using Names = std::vector<std::string>;

class SaslInit : public SaslTest {};

// Each case runs sasl_init on its own environment, then compares the names in list order and the
// module string of each row. In the case that sets PLAIN to "p" and LOGIN to "l", the LOGIN row
// must carry "p".
TEST_F(SaslInit, MechanismListFromTheEnvironment) {
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    Names want;
    const char* login_module;  // LOGIN's module list, when enabled
  } cases[] = {
      {"nothing set", {}, {}, nullptr},
      {"PLAIN enables LOGIN too", {{"AXO_SASL_PLAIN", "p"}}, {"LOGIN", "PLAIN"}, "p"},
      {"all",
       {{"AXO_SASL_PLAIN", "p"}, {"AXO_SASL_CRAM_MD5", "c"}},
       {"LOGIN", "PLAIN", "CRAM-MD5"},
       "p"},
      {"LOGIN alone", {{"AXO_SASL_LOGIN", "l"}}, {"LOGIN"}, "l"},
      {"LOGIN ahead of CRAM-MD5",
       {{"AXO_SASL_LOGIN", "l"}, {"AXO_SASL_CRAM_MD5", "c"}},
       {"LOGIN", "CRAM-MD5"},
       "l"},
      {"PLAIN's list wins over LOGIN's",
       {{"AXO_SASL_PLAIN", "p"}, {"AXO_SASL_LOGIN", "l"}},
       {"LOGIN", "PLAIN"},
       "p"},
      {"CRAM-MD5 alone", {{"AXO_SASL_CRAM_MD5", "c"}}, {"CRAM-MD5"}, nullptr},
      {"empty values enable",
       {{"AXO_SASL_PLAIN", ""}, {"AXO_SASL_CRAM_MD5", ""}},
       {"LOGIN", "PLAIN", "CRAM-MD5"},
       ""},
  };
  for (const auto& c : cases) {
    init(c.env);
    EXPECT_EQ(c.want, listed()) << c.name;
    for (const sasl_mechanism* m = sasl_mechanisms; m != nullptr; m = m->next) {
      const std::string name = m->name;
      // A case that lists LOGIN needs a non-null login_module, because it becomes a std::string
      // here; at() throws if a listed PLAIN or CRAM-MD5 has no variable in the case.
      const std::string want = name == "LOGIN"   ? c.login_module
                               : name == "PLAIN" ? c.env.at("AXO_SASL_PLAIN")
                                                 : c.env.at("AXO_SASL_CRAM_MD5");
      EXPECT_EQ(want, m->module) << c.name << ": " << name;
    }
  }
}

// Each sasl_init reads the environment anew: a mechanism whose variable has gone is no longer
// offered, and a record started under the old list gets no verdict rather than a crash.
TEST_F(SaslInit, SecondInitRebuildsTheList) {
  init({{"AXO_SASL_PLAIN", "p"}, {"AXO_SASL_CRAM_MD5", "c"}});
  ASSERT_EQ(SASL_CONTINUE, exchange("LOGIN", std::nullopt, {}));
  // The rebuild goes through a second record and direct setenv calls, since init() would run
  // sasl_init on ex_ and release the LOGIN exchange that has to stay open.
  sasl_exchange other = {};
  unsetenv("AXO_SASL_PLAIN");
  setenv("AXO_SASL_LOGIN", "l", 1);
  ASSERT_EQ(1, sasl_init(&other));
  EXPECT_EQ(Names({"LOGIN", "CRAM-MD5"}), listed());
  EXPECT_STREQ("l", sasl_mechanisms->module);
  unsetenv("AXO_SASL_LOGIN");
  ASSERT_EQ(1, sasl_init(&other));
  EXPECT_EQ(Names({"CRAM-MD5"}), listed());
  str user = bytes_of("alice"), password = bytes_of("pw");
  // The user name step still succeeds, as it only leads to the next challenge; the password step
  // is where a verdict is due, and it yields SASL_UNAVAILABLE.
  EXPECT_EQ(SASL_CONTINUE, ex_.step(&ex_, &user, &challenge_));
  EXPECT_EQ(SASL_UNAVAILABLE, ex_.step(&ex_, &password, &challenge_));
  str_free(&user);
  str_free(&password);
}

TEST_F(SaslInit, DefaultDomainFromTheUcspiEnvironment) {
  init({{"TCPLOCALHOST", "mx.example.org"}});
  EXPECT_STREQ("mx.example.org", ex_.domain);
  // Compares addresses, not text: the record points into the environment, so domain is good only
  // until that variable is changed or removed.
  EXPECT_EQ(getenv("TCPLOCALHOST"), ex_.domain) << "kept by reference";
  init({{"PROTO", "SSL"}, {"SSLLOCALHOST", "tls.example.org"}, {"TCPLOCALHOST", "x"}});
  EXPECT_STREQ("tls.example.org", ex_.domain);
  // SSLLOCALHOST is not in kSaslVariables, so neither init() nor the fixture's destructor would
  // remove it.
  unsetenv("SSLLOCALHOST");
  init({});
  EXPECT_EQ(nullptr, ex_.domain);
}

TEST_F(SaslInit, Start) {
  init({{"AXO_SASL_PLAIN", "p"}});
  const struct {
    const char* name;
    // Names match in full and without regard to case: "PLAINX" and "PLAI" guard against a prefix
    // match in either direction. CRAM-MD5 is unknown here because only PLAIN's variable is set.
    int want;
  } cases[] = {{"PLAIN", SASL_CONTINUE},           {"plain", SASL_CONTINUE},
               {"lOgIn", SASL_CONTINUE},           {"CRAM-MD5", SASL_UNKNOWN_MECHANISM},
               {"PLAINX", SASL_UNKNOWN_MECHANISM}, {"PLAI", SASL_UNKNOWN_MECHANISM},
               {"", SASL_UNKNOWN_MECHANISM},       {"DIGEST-MD5", SASL_UNKNOWN_MECHANISM}};
  for (const auto& c : cases) {
    // A failed start keeps the old mechanism, so without this reset "CRAM-MD5" would still show
    // the LOGIN row left by "lOgIn" and the null check would fail.
    ASSERT_EQ(1, sasl_init(&ex_));
    EXPECT_EQ(c.want, sasl_start(&ex_, c.name, nullptr, &challenge_)) << c.name;
    if (c.want == SASL_CONTINUE) {
      EXPECT_STRCASEEQ(c.name, ex_.mechanism->name) << c.name;
    } else {
      EXPECT_EQ(nullptr, ex_.mechanism) << c.name;
    }
  }
  // An unknown name leaves the record as it was, a running exchange included.
  ASSERT_EQ(SASL_CONTINUE, exchange("LOGIN", "alice", {}));
  const sasl_mechanism* login = ex_.mechanism;
  EXPECT_EQ(SASL_UNKNOWN_MECHANISM, sasl_start(&ex_, "CRAM-MD5", nullptr, &challenge_));
  EXPECT_EQ(login, ex_.mechanism);
  EXPECT_EQ("alice", text(ex_.username));
  // With nothing enabled every name is unknown.
  init({});
  EXPECT_EQ(SASL_UNKNOWN_MECHANISM, sasl_start(&ex_, "PLAIN", nullptr, &challenge_));
}

// The record holds storage only while an exchange runs: its last result, sasl_end, a new start
// and sasl_init all release it.
TEST_F(SaslInit, RecordReleasedWhenTheExchangeEnds) {
  FakeModule module(dir_, "module");
  module.respond(response2(ERR_PERMANENT, {}));
  init({{"AXO_SASL_PLAIN", module.path()}, {"AXO_SASL_CRAM_MD5", module.path()}});
  const auto holds_nothing = [&] {
    return ex_.username.s == nullptr && ex_.challenge.s == nullptr && ex_.step == nullptr;
  };
  EXPECT_EQ(SASL_REJECTED, exchange("LOGIN", std::nullopt, {"alice", "pw"}));
  EXPECT_TRUE(holds_nothing()) << "after the verdict";
  EXPECT_EQ(SASL_MALFORMED, exchange("CRAM-MD5", std::nullopt, {"no space"}));
  EXPECT_TRUE(holds_nothing()) << "after a malformed answer";

  const struct {
    const char* name;
    // Returns void because ASSERT_EQ needs a void function; a failure there leaves only the
    // lambda, not the test.
    std::function<void()> end;
  } ends[] = {
      {"sasl_end", [&] { sasl_end(&ex_); }},
      {"sasl_init", [&] { ASSERT_EQ(1, sasl_init(&ex_)); }},
      {"a new start", [&] { ASSERT_EQ(SASL_CONTINUE, exchange("PLAIN", std::nullopt, {})); }},
  };
  // Checks the two strings rather than holds_nothing(), because a new start leaves a PLAIN
  // exchange running with its step set.
  for (const auto& e : ends) {
    for (const char* mechanism : {"LOGIN", "CRAM-MD5"}) {
      const bool login = std::string(mechanism) == "LOGIN";
      ASSERT_EQ(
          SASL_CONTINUE,
          exchange(mechanism, login ? std::optional<std::string>("alice") : std::nullopt, {}));
      // Shows there is something to release, or the null checks below would prove nothing: LOGIN
      // holds the user name from its initial response, CRAM-MD5 the challenge it issued.
      ASSERT_NE(nullptr, login ? ex_.username.s : ex_.challenge.s) << mechanism;
      e.end();
      EXPECT_EQ(nullptr, ex_.username.s) << e.name << " " << mechanism;
      EXPECT_EQ(nullptr, ex_.challenge.s) << e.name << " " << mechanism;
    }
  }
}

}  // namespace
