// axo-sasltest end to end: the mechanism listing, the exchange lines and result lines against a
// fake module, and CRAM-MD5 against a real axo-pwfile with the digest made by Python's hmac.
#include <gtest/gtest.h>

#include "clients/sasltest/sasltest_base64.h"
#include "tests/sasl/sasl_fixture.h"

namespace {

using namespace axo::test;
using axo::sasltest::base64_decode;
using axo::sasltest::base64_encode;

// Lengths from 0 to 6 go twice through each padding: none, one "=" and two. The last pair adds a
// NUL inside the data, which needs the explicit length 3, and the characters "/" and "+".
TEST(SasltestBase64, RoundTripsAndRefusesWhatIsNotBase64) {
  // One buffer serves every call in both directions, so each call must replace what the one before
  // left there.
  str out = {};
  const struct {
    std::string bytes, text;
  } pairs[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& p : pairs) {
    ASSERT_TRUE(base64_encode(p.bytes, &out));
    EXPECT_EQ(p.text, text(out));
    ASSERT_TRUE(base64_decode(p.text, &out)) << p.text;
    EXPECT_EQ(p.bytes, text(out)) << p.text;
  }
  // Covers padding that is missing, misplaced or excessive, spaces and carriage returns, and
  // characters outside the standard alphabet such as "-". "Zg==Zm8=" joins two valid texts, yet
  // nothing may follow padding.
  for (const char* bad :
       {"Zg=", "Zg", "Z===", "=Zg=", "Zg=a", "Zg==Zm8=", "Zm9v YmFy", "Zm9v\r", "Zm-v", "*", "="}) {
    EXPECT_FALSE(base64_decode(bad, &out)) << bad;
    // A failed call must leave the length at 0, even if the first group was valid as in "Zm9v
    // YmFy". Otherwise a caller could read a partial or an earlier result.
    EXPECT_EQ(0u, out.len) << bad;
  }
  str_free(&out);
}

class Sasltest : public ::testing::Test {
 protected:
  // Runs the program with `env` added to the inherited environment. `args` leaves out the
  // program's own path, which is put in front here.
  Outcome sasltest(std::vector<std::string> args, const std::string& input,
                   std::map<std::string, std::string> env) {
    args.insert(args.begin(), bin("axo-sasltest"));
    std::vector<std::string> unset;
    // SASL variables that the test did not name are unset, so a setting in the environment of
    // whoever runs the tests cannot enable a mechanism.
    for (const char* name : kSaslVariables)
      if (env.count(name) == 0) unset.push_back(name);
    return run(Command{.argv = args, .input = input, .set = env, .unset = unset});
  }
  TempDir dir_;
};

// The order of the list is fixed. AXO_SASL_PLAIN enables LOGIN as well, but AXO_SASL_LOGIN alone
// does not enable PLAIN. An empty AXO_SASL_CRAM_MD5 still counts as set. With nothing enabled the
// list is empty, which is no error.
TEST_F(Sasltest, ListsTheEnabledMechanisms) {
  EXPECT_EQ("LOGIN\nPLAIN\nCRAM-MD5\n",
            sasltest({}, "", {{"AXO_SASL_PLAIN", "m"}, {"AXO_SASL_CRAM_MD5", ""}}).out);
  EXPECT_EQ("LOGIN\n", sasltest({}, "", {{"AXO_SASL_LOGIN", "m"}}).out);
  const Outcome none = sasltest({}, "", {});
  EXPECT_EQ("", none.out);
  EXPECT_EQ(0, none.status);
}

TEST_F(Sasltest, Exchanges) {
  // One module for each kind of outcome: accepted with status 0, rejected with ERR_PERMANENT, and
  // no verdict with ERR_NO_CREDENTIAL, which the program reports as unavailable.
  FakeModule accept(dir_, "accept"), reject(dir_, "reject"), unsure(dir_, "unsure");
  accept.respond(response2(0, required_facts()));
  reject.respond(response2(ERR_PERMANENT, {}));
  unsure.respond(response2(ERR_NO_CREDENTIAL, {}));
  // Each result line has its own exit status, so a script can tell a rejected password (1) from a
  // check that could not be made (3) or a malformed exchange (7). Input that ends before the last
  // answer counts as malformed too.
  const struct {
    const char* name;
    std::string module;
    std::vector<std::string> args;
    std::string input, out;
    int status;
  } cases[] = {
      {"PLAIN initial response", accept.path(), {"PLAIN", "AGFsaWNlAHB3"}, "", "accepted\n", 0},
      {"PLAIN after an empty challenge, CR LF",
       accept.path(),
       {"plain"},
       "AGFsaWNlAHB3\r\n",
       "+ \naccepted\n",
       0},
      {"LOGIN",
       reject.path(),
       {"LOGIN"},
       "YWxpY2U=\ncHc=\n",
       "+ VXNlcm5hbWU6\n+ UGFzc3dvcmQ6\nrejected\n",
       1},
      {"LOGIN with the user name first",
       unsure.path(),
       {"LOGIN", "YWxpY2U="},
       "cHc=\n",
       "+ UGFzc3dvcmQ6\nunavailable\n",
       3},
      {"unknown mechanism", accept.path(), {"DIGEST-MD5"}, "", "unknown mechanism\n", 2},
      {"\"=\" is an empty initial response",
       accept.path(),
       {"CRAM-MD5", "="},
       "",
       "initial response refused\n",
       6},
      {"empty initial response to PLAIN", accept.path(), {"PLAIN", "="}, "", "malformed\n", 7},
      {"initial response not base64",
       accept.path(),
       {"PLAIN", "AGFsaWNlAHB"},
       "",
       "malformed\n",
       7},
      {"line not base64", accept.path(), {"LOGIN"}, "alice\n", "+ VXNlcm5hbWU6\nmalformed\n", 7},
      {"input ends",
       accept.path(),
       {"LOGIN"},
       "YWxpY2U=\n",
       "+ VXNlcm5hbWU6\n+ UGFzc3dvcmQ6\nmalformed\n",
       7},
  };
  for (const auto& c : cases) {
    // Both variables get the case's module, so the table can mix mechanisms freely.
    const Outcome o =
        sasltest(c.args, c.input, {{"AXO_SASL_PLAIN", c.module}, {"AXO_SASL_CRAM_MD5", c.module}});
    EXPECT_EQ(c.out, o.out) << c.name;
    EXPECT_EQ(c.status, o.status) << c.name;
    // Failed exchanges are ordinary results: they go to standard output and leave standard error
    // empty.
    EXPECT_EQ("", o.err) << c.name;
  }
  // A third argument is one too many. This is an error in calling the program, so the message goes
  // to standard error and the status is 5.
  const Outcome usage = sasltest({"PLAIN", "AA==", "more"}, "", {});
  EXPECT_EQ(5, usage.status);
  EXPECT_EQ("axo-sasltest: usage: axo-sasltest [MECHANISM [INITIAL]]\n", usage.err);
}

// The whole way: axo-sasltest, libaxo-sasl, the client library, axo-pwfile and its CRAM-MD5 check,
// with the client's side (reading the challenge, keying the digest) played by Python.
TEST_F(Sasltest, CramMd5EndToEnd) {
  // The same account in two files: with the password in clear, which can key the digest, and as a
  // crypt hash, which cannot.
  write_file(dir_ / "passwd", "tim:tanstaaftanstaaf:5:6:Tim:/home/tim:/bin/sh\n");
  write_file(dir_ / "hashed",
             "tim:$6$salt$IxDD3jeSOb5eB1CX5LBsqZFVkJdido3OUILO5Ifz5iwMuTS4XMS130MTSuDDl3aCI6WouIL9A"
             "Ya5uM8YGlEEH1:5:6:Tim:/home/tim:/bin/sh\n");
  // The challenge differs from run to run, so the input cannot be prepared in advance. The script
  // starts the command in its arguments with pipes of its own, which leaves its standard input
  // free to carry the password. It prints "+ " without the challenge, then the result, so the
  // output is fixed, and it exits with the status of axo-sasltest.
  const std::string driver =
      "import base64, hmac, subprocess, sys\n"
      "p = subprocess.Popen(sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE)\n"
      "line = p.stdout.readline().decode()\n"
      "assert line.startswith('+ '), line\n"
      "challenge = base64.b64decode(line[2:])\n"
      "key = open(0).read().encode()\n"
      "digest = hmac.new(key, challenge, 'md5').hexdigest()\n"
      "p.stdin.write(base64.b64encode(b'tim ' + digest.encode()) + b'\\r\\n')\n"
      "p.stdin.close()\n"
      "sys.stdout.write(line[:2] + p.stdout.read().decode())\n"
      "sys.exit(p.wait())\n";
  // Runs the driver with `file` as the password database and `method` as its comparison. The
  // variables for lookups and for the other mechanisms are unset, so only CRAM-MD5 is in play.
  const auto client = [&](const std::string& file, const std::string& method,
                          const std::string& password) {
    return run(
        Command{.argv = {"/usr/bin/python3", "-c", driver, bin("axo-sasltest"), "CRAM-MD5"},
                .input = password,
                .set = {{"AXO_SASL_CRAM_MD5", bin("axo-pwfile")},
                        {"AXO_PWFILE_PATH", dir_ / file},
                        {"AXO_PWFILE_PWCMP", method},
                        {"TCPLOCALHOST", "mx.example.org"}},
                .unset = {"AXO_LOOKUP_SECRET", "PROTO", "AXO_SASL_PLAIN", "AXO_SASL_LOGIN"}});
  };
  Outcome o = client("passwd", "plain", "tanstaaftanstaaf");
  EXPECT_EQ("+ accepted\n", o.out) << o.err;
  EXPECT_EQ(0, o.status);
  // Differs from the right password only in the case of the last letter.
  o = client("passwd", "plain", "tanstaaftanstaaF");
  EXPECT_EQ("+ rejected\n", o.out) << o.err;
  EXPECT_EQ(1, o.status);
  // A module that holds only a hash cannot check the digest: no verdict.
  o = client("hashed", "crypt", "tanstaaftanstaaf");
  EXPECT_EQ("+ unavailable\n", o.out) << o.err;
  EXPECT_EQ(3, o.status);
}

// A service that sets AXO_LOOKUP_SECRET for its recipient lookups and also offers SASL: a wrong
// password is refused by every mechanism, a right one accepted, as without the variable.
TEST_F(Sasltest, LookupSecretInTheEnvironmentChecksThePassword) {
  write_file(dir_ / "pw", "alice:right:1000:1000::/home/alice:/bin/sh\n");
  // AXO_SASL_LOGIN is not set, so the LOGIN runs below also reach axo-pwfile through
  // AXO_SASL_PLAIN.
  const std::map<std::string, std::string> env = {{"AXO_LOOKUP_SECRET", "s3cret"},
                                                  {"AXO_PWFILE_PATH", dir_ / "pw"},
                                                  {"AXO_SASL_PLAIN", bin("axo-pwfile")}};
  str encoded = {};
  // Returns a copy of the text, so two calls can stand in one expression although they share a
  // buffer.
  const auto base64 = [&](const std::string& bytes) {
    EXPECT_TRUE(base64_encode(bytes, &encoded));
    return text(encoded);
  };
  const std::string Z(1, '\0');
  for (const auto& [password, result] :
       {std::pair<std::string, std::string>{"wrong", "rejected\n"}, {"right", "accepted\n"}}) {
    // PLAIN carries everything in its initial response and needs no input, while LOGIN reads one
    // line for each prompt. The prompts must appear even when the password is wrong.
    Outcome o = sasltest({"PLAIN", base64(Z + "alice" + Z + password)}, "", env);
    EXPECT_EQ(result, o.out) << password << o.err;
    o = sasltest({"LOGIN"}, base64("alice") + "\n" + base64(password) + "\n", env);
    EXPECT_EQ("+ VXNlcm5hbWU6\n+ UGFzc3dvcmQ6\n" + result, o.out) << password << o.err;
  }
  str_free(&encoded);
}

}  // namespace
