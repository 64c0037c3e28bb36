// A C program drives exchanges through libaxo-sasl, as a service written in C would.
#include "tests/sasl/sasl_fixture.h"

namespace {

using namespace axo::test;

TEST(SaslFromC, Exchanges) {
  TempDir dir;
  FakeModule module(dir, "module");
  module.respond(response2(0, required_facts()));
  const auto c_program = [&](std::vector<std::string> args) {
    args.insert(args.begin(), test_bin("sasl-c-example"));
    return run(Command{.argv = args,
                       .set = {{"AXO_SASL_PLAIN", module.path()}},
                       .unset = {"AXO_SASL_LOGIN", "AXO_SASL_CRAM_MD5", "AXO_LOOKUP_SECRET",
                                 "TCPLOCALHOST", "PROTO", "AXO_ACCOUNT_SPLIT_CHARS"}});
  };
  Outcome o = c_program({"login", "alice", "pw"});
  EXPECT_EQ("challenge [Username:]\nchallenge [Password:]\nresult 0\nuser alice\n", o.out);
  EXPECT_EQ(0, o.status) << o.err;
  EXPECT_EQ(request2({{CRED_ACCOUNT, "alice"}, {CRED_DOMAIN, ""}, {CRED_PASSWORD, "pw"}}),
            module.request());

  o = c_program({"PLAIN", "|bob|secret"});
  EXPECT_EQ("challenge []\nresult 0\nuser alice\n", o.out);
  EXPECT_EQ(request2({{CRED_ACCOUNT, "bob"}, {CRED_DOMAIN, ""}, {CRED_PASSWORD, "secret"}}),
            module.request());

  module.respond(response2(ERR_PERMANENT, {}));
  o = c_program({"PLAIN", "|bob|wrong"});
  EXPECT_EQ("challenge []\nresult 1\n", o.out);
  EXPECT_EQ(SASL_REJECTED, o.status);

  o = c_program({"CRAM-MD5"});
  EXPECT_EQ("result 2\n", o.out);
  EXPECT_EQ(SASL_UNKNOWN_MECHANISM, o.status);
}

}  // namespace

namespace {

using namespace axo::test;

// Every copy of a user name, password or response that the library makes is wiped before it is
// released: a preloaded free() reports each released block that still holds a marker that the
// secrets carry. The module (fake-module) keeps none itself.
TEST(SaslFromC, SecretsWipedBeforeRelease) {
  const auto found = [](const std::string& mark, std::vector<std::string> args) {
    args.insert(args.begin(), test_bin("sasl-c-example"));
    const Outcome o = run(Command{.argv = args,
                                  .set = {{"AXO_SASL_PLAIN", test_bin("fake-module")},
                                          {"AXO_SASL_CRAM_MD5", test_bin("fake-module")},
                                          {"FAKE_PASSWORD", "the right one"},
                                          {"FAKE_AUTH", "100"},
                                          {"LD_PRELOAD", test_bin("libfreespy.so")},
                                          {"AXO_FREESPY_MARKER", mark}},
                                  .unset = {"AXO_LOOKUP_SECRET"}});
    EXPECT_EQ(SASL_REJECTED, o.status) << o.out << o.err;
    return o.err.find("freespy:") != std::string::npos;
  };
  const std::string digest(32, 'a');
  EXPECT_FALSE(found("Mark", {"LOGIN", "userMark", "passMark"})) << "LOGIN";
  EXPECT_FALSE(found("Mark", {"LOGIN", "user", "passMark"})) << "LOGIN password";
  EXPECT_FALSE(found("Mark", {"PLAIN", "|userMark|passMark"})) << "PLAIN";
  EXPECT_FALSE(found("Mark", {"CRAM-MD5", "userMark " + digest})) << "CRAM-MD5";
  // What is released unwiped is seen: the example's own challenge buffer is.
  EXPECT_TRUE(found("Password:", {"LOGIN", "user", "pass"})) << "control";
}

}  // namespace
