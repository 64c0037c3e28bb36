// axo-pwfile run in command mode: request bytes on standard input, response bytes and exit status.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "axo/protocol.h"
#include "tests/modules/pwcmp_fixture.h"
#include "tests/support/testkit.h"
#include "tests/support/wire.h"

namespace {

using axo::test::bin;
using axo::test::test_bin;
using axo::test::Command;
using axo::test::Outcome;
using axo::test::read_file;
using axo::test::run;
using axo::test::TempDir;
using axo::test::write_file;

using axo::test::Items;

// Protocol-2 messages without random bytes.
std::string request(const Items& credentials) { return axo::test::request2(credentials); }
// A refusal is the status with no facts at all, hence the empty default.
std::string response(int status, const Items& facts = {}) {
  return axo::test::response2(status, facts);
}

// The name is spelt as in the file, whatever letter case the request used, and the real name is
// what stands before the first comma of "Joe Bloggs,Room 1,555".
const Items kJoe = {{FACT_USERNAME, "Joe"},        {FACT_USERID, "1000"},
                    {FACT_GROUPID, "100"},         {FACT_REALNAME, "Joe Bloggs"},
                    {FACT_DIRECTORY, "/home/joe"}, {FACT_SHELL, "/bin/sh"}};

// Each test has a directory of its own and writes the password file there. Every ask() starts a
// new process, so nothing the module keeps in memory can pass from one case to the next.
class Pwfile : public ::testing::Test {
 protected:
  // Runs the module on the file at path() with the request; `env` adds to its environment.
  Outcome ask(const std::string& req, std::map<std::string, std::string> env = {}) {
    // emplace leaves an existing entry alone, so a test can pass a path of its own in env and it
    // wins over this default.
    env.emplace("AXO_PWFILE_PATH", path());
    // The two variables are taken out of the inherited environment, since a value set where the
    // tests are started would switch on lookup mode or another way to compare passwords. Tests
    // that want them pass them in env.
    return run(Command{.argv = {bin("axo-pwfile")},
                       .input = req,
                       .set = env,
                       .unset = {"AXO_LOOKUP_SECRET", "AXO_PWFILE_PWCMP"}});
  }
  void file(const std::string& content) { write_file(path(), content); }
  std::string path() const { return dir_ / "passwd"; }

  TempDir dir_;
};

// With AXO_PWFILE_PWCMP unset the stored password is compared as plain text. A wrong password, an
// unknown account and an empty stored password all give the same bytes, so the answer does not
// tell which accounts exist. A request that lacks the account or the password gets
// ERR_NO_CREDENTIAL instead.
TEST_F(Pwfile, PlainPasswords) {
  file(
      "root:x:0:0:root:/root:/bin/bash\n"
      "Joe:s3cret:1000:100:Joe Bloggs,Room 1,555:/home/joe:/bin/sh\n"
      "ann::1001:100:Ann:/home/ann:/bin/sh\n");
  const struct {
    const char* name;
    Items credentials;
    std::string want;
  } cases[] = {
      {"right", {{CRED_ACCOUNT, "Joe"}, {CRED_PASSWORD, "s3cret"}}, response(0, kJoe)},
      {"name in other letter case",
       {{CRED_ACCOUNT, "jOE"}, {CRED_PASSWORD, "s3cret"}},
       response(0, kJoe)},
      {"domain ignored",
       {{CRED_ACCOUNT, "joe"}, {CRED_DOMAIN, "d"}, {CRED_PASSWORD, "s3cret"}},
       response(0, kJoe)},
      {"wrong", {{CRED_ACCOUNT, "joe"}, {CRED_PASSWORD, "s3creT"}}, response(ERR_PERMANENT)},
      {"prefix of the password",
       {{CRED_ACCOUNT, "joe"}, {CRED_PASSWORD, "s3cre"}},
       response(ERR_PERMANENT)},
      {"unknown account",
       {{CRED_ACCOUNT, "jo"}, {CRED_PASSWORD, "s3cret"}},
       response(ERR_PERMANENT)},
      {"empty stored password",
       {{CRED_ACCOUNT, "ann"}, {CRED_PASSWORD, "x"}},
       response(ERR_PERMANENT)},
      {"no account", {{CRED_PASSWORD, "s3cret"}}, response(ERR_NO_CREDENTIAL)},
      {"no password", {{CRED_ACCOUNT, "joe"}}, response(ERR_NO_CREDENTIAL)},
      {"password that starts with NUL",
       {{CRED_ACCOUNT, "joe"}, {CRED_PASSWORD, std::string("\0s", 2)}},
       response(ERR_NO_CREDENTIAL)},
  };
  for (const auto& c : cases) {
    const Outcome o = ask(request(c.credentials));
    EXPECT_EQ(c.want, o.out) << c.name;
    // The first byte of a response is the status, and the process must exit with the same number.
    // The cast keeps a status above 127 from turning negative where char is signed.
    EXPECT_EQ(static_cast<unsigned char>(c.want[0]), o.status) << c.name;
    EXPECT_EQ("", o.err) << c.name;
  }
}

TEST_F(Pwfile, FileShapes) {
  // 20000 bytes without a ':' can match no account. The scan has to pass over them whole and still
  // find joe's line, which comes third after this one.
  const std::string long_line(20000, 'x');
  // The cases that succeed differ only in the shell, the last field, because that is where line
  // feeds, carriage returns and extra separators end up.
  const auto joe = [](const std::string& shell) {
    return response(0, {{FACT_USERNAME, "joe"},
                        {FACT_USERID, "5"},
                        {FACT_GROUPID, "6"},
                        {FACT_REALNAME, "J"},
                        {FACT_DIRECTORY, "/h"},
                        {FACT_SHELL, shell}});
  };
  const struct {
    const char* name;
    // In the first case the second line fits too, as letter case does not count, but it would give
    // user id 7 instead of 5.
    std::string content, want;
  } cases[] = {
      {"first of two lines wins", "joe:pw:5:6:J:/h:/s\nJOE:pw:7:7:K:/k:/k\n", joe("/s")},
      {"last line without a line feed", "a:b:1:1::/:\njoe:pw:5:6:J:/h:/bin/sh", joe("/bin/sh")},
      {"carriage return kept in the shell", "joe:pw:5:6:J:/h:/bin/sh\r\n", joe("/bin/sh\r")},
      {"shell holding ':'", "joe:pw:5:6:J:/h:/bin/sh:-c:x\n", joe("/bin/sh:-c:x")},
      {"empty shell", "joe:pw:5:6:J:/h:\n", joe("")},
      {"long line before", long_line + "\n\n#joe:pw:1:1::/:\njoe:pw:5:6:J:/h:/s\n", joe("/s")},
      {"six fields", "joe:pw:5:6:J:/h\n", response(ERR_CONFIG)},
      {"user id not a number", "joe:pw:5a:6:J:/h:/s\n", response(ERR_CONFIG)},
      {"empty file", "", response(ERR_PERMANENT)},
  };
  for (const auto& c : cases) {
    file(c.content);
    // The password is right in every case, so a refusal can only come from the shape of the file.
    // A line that fits the account but cannot be parsed is ERR_CONFIG, not an unknown account.
    const Outcome o = ask(request({{CRED_ACCOUNT, "joe"}, {CRED_PASSWORD, "pw"}}));
    EXPECT_EQ(c.want, o.out) << c.name;
    EXPECT_EQ(static_cast<unsigned char>(c.want[0]), o.status) << c.name;
  }
}

// Lookup mode hands out the facts without a password. Ann stays out of reach even so: her empty
// password makes the line unusable before any comparison, and the answer is that of an unknown
// account.
TEST_F(Pwfile, LookupMode) {
  file("joe:pw:5:6:J:/h:/s\nann::1:1:A:/a:/s\n");
  const std::string facts = response(0, {{FACT_USERNAME, "joe"},
                                         {FACT_USERID, "5"},
                                         {FACT_GROUPID, "6"},
                                         {FACT_REALNAME, "J"},
                                         {FACT_DIRECTORY, "/h"},
                                         {FACT_SHELL, "/s"}});
  const struct {
    const char* name;
    std::string secret;
    Items credentials;
    std::string want;
  } cases[] = {
      {"no secret needed", "", {{CRED_ACCOUNT, "joe"}}, facts},
      {"password not examined", "", {{CRED_ACCOUNT, "joe"}, {CRED_PASSWORD, "wrong"}}, facts},
      {"secret given", "k", {{CRED_ACCOUNT, "joe"}, {CRED_SECRET, "k"}}, facts},
      {"empty stored password still unfindable",
       "",
       {{CRED_ACCOUNT, "ann"}},
       response(ERR_PERMANENT)},
  };
  for (const auto& c : cases) {
    // The variable is set in every case, if only to an empty string: its presence turns lookup
    // mode on, and an empty secret asks nothing of the request.
    const Outcome o = ask(request(c.credentials), {{"AXO_LOOKUP_SECRET", c.secret}});
    EXPECT_EQ(c.want, o.out) << c.name;
    EXPECT_EQ(static_cast<unsigned char>(c.want[0]), o.status) << c.name;
  }
}

// The hash is made afresh by mkpasswd, so the test needs that program and its yescrypt method.
// Such a hash holds no ':' and fits into one field of the line.
TEST_F(Pwfile, Crypt) {
  const Outcome hash = run({{"mkpasswd", "-m", "yescrypt", "s3cret"}});
  ASSERT_EQ(0, hash.status) << hash.err;
  // Only the first line of the output is used: its line feed would otherwise cut the record in two
  // after the password.
  file("joe:" + hash.out.substr(0, hash.out.find('\n')) + ":5:6:J:/h:/s\n");
  const std::map<std::string, std::string> env = {{"AXO_PWFILE_PWCMP", "crypt"}};
  EXPECT_EQ(0, ask(request({{CRED_ACCOUNT, "joe"}, {CRED_PASSWORD, "s3cret"}}), env).status);
  const Outcome wrong = ask(request({{CRED_ACCOUNT, "joe"}, {CRED_PASSWORD, "s3creT"}}), env);
  EXPECT_EQ(response(ERR_PERMANENT), wrong.out);
  EXPECT_EQ(ERR_PERMANENT, wrong.status);
}

// RFC 2195's example exchange: the plain method keys the digest with the stored password; with
// a hash stored there is nothing to key it with.
TEST_F(Pwfile, CramMd5) {
  const std::string challenge = "<1896.697170952@postoffice.reston.mci.net>";
  // The response travels as the 16 raw bytes of the digest, not as the 32 hexadecimal digits that
  // a mail client sends.
  const std::string digest = axo::test::bytes({0xb9, 0x13, 0xa6, 0x02, 0xc7, 0xed, 0xa7, 0xa4, 0x95,
                                               0xb4, 0xe6, 0xe7, 0x33, 0x4d, 0x38, 0x90});
  // Within this lambda, response is the digest passed in and hides the helper function of that
  // name.
  const auto cram = [&](const std::string& type, const std::string& response) {
    return request({{CRED_ACCOUNT, "tim"},
                    {CRED_CHALLENGE, challenge},
                    {CRED_RESPONSE, response},
                    {CRED_RESPONSE_TYPE, type}});
  };
  const Outcome hash = run({{"mkpasswd", "-m", "yescrypt", "tanstaaftanstaaf"}});
  ASSERT_EQ(0, hash.status) << hash.err;
  const std::string tim = "tim:tanstaaftanstaaf:5:6:Tim:/h:/s\n";
  const std::string hashed = "tim:" + hash.out.substr(0, hash.out.find('\n')) + ":5:6:Tim:/h:/s\n";
  const std::string facts = response(0, {{FACT_USERNAME, "tim"},
                                         {FACT_USERID, "5"},
                                         {FACT_GROUPID, "6"},
                                         {FACT_REALNAME, "Tim"},
                                         {FACT_DIRECTORY, "/h"},
                                         {FACT_SHELL, "/s"}});
  std::string wrong = digest;
  // One flipped bit, 0xb9 to 0xf9, leaves the length right, so the refusal comes from comparing
  // the contents.
  wrong[0] ^= 0x40;
  const struct {
    const char* name;
    // An empty method has the same effect as "plain", which the second case relies on. The last
    // two cases end in ERR_NO_CREDENTIAL and not ERR_PERMANENT: the digest was not found wrong,
    // there was no way to check it.
    std::string content, method, request, want;
  } cases[] = {
      {"accepted", tim, "plain", cram("CRAM-MD5", digest), facts},
      {"type in lower case", tim, "", cram("cram-md5", digest), facts},
      {"wrong digest", tim, "plain", cram("CRAM-MD5", wrong), response(ERR_PERMANENT)},
      {"other type", tim, "plain", cram("DIGEST-MD5", digest), response(ERR_NO_CREDENTIAL)},
      {"hash stored", hashed, "crypt", cram("CRAM-MD5", digest), response(ERR_NO_CREDENTIAL)},
  };
  for (const auto& c : cases) {
    file(c.content);
    const Outcome o = ask(c.request, {{"AXO_PWFILE_PWCMP", c.method}});
    EXPECT_EQ(c.want, o.out) << c.name;
    EXPECT_EQ(static_cast<unsigned char>(c.want[0]), o.status) << c.name;
  }
}

TEST_F(Pwfile, FileThatCannotBeRead) {
  const std::string req = request({{CRED_ACCOUNT, "joe"}, {CRED_PASSWORD, "pw"}});
  // Missing; then a directory, which opens but fails to read: neither means "no such account".
  for (const std::string& where : {dir_ / "none", dir_.path()}) {
    // The path passed here takes the place of the one that ask() would fill in.
    const Outcome o = ask(req, {{"AXO_PWFILE_PATH", where}});
    EXPECT_EQ(response(ERR_IO), o.out) << where;
    EXPECT_EQ(ERR_IO, o.status) << where;
  }
}

TEST_F(Pwfile, PathUnset) {
  // This calls run() directly because ask() would supply a path. The module gives up without a
  // response, so the caller sees only the exit status and the message.
  const Outcome o = run(Command{.argv = {bin("axo-pwfile")},
                                .input = request({{CRED_ACCOUNT, "joe"}}),
                                .unset = {"AXO_PWFILE_PATH", "AXO_PWFILE_PWCMP"}});
  EXPECT_EQ(ERR_CONFIG, o.status);
  EXPECT_EQ("", o.out);
  EXPECT_EQ("axo-pwfile: error: AXO_PWFILE_PATH is not set\n", o.err);
}

// With the fields shifted by a ':' in the name, the user id would be taken for the password.
TEST_F(Pwfile, NameHoldingSeparatorCannotShiftFields) {
  // Cut after "joe:*", the line would still have enough fields: password "1000", user id 1000, an
  // empty group id, real name "/home/joe", directory "/bin/sh" and shell "x". The trailing ":x" is
  // there to make that wrong reading complete, so that nothing but the comparison of names can
  // refuse it.
  file("joe:*:1000:1000::/home/joe:/bin/sh:x\n");
  const Outcome o = ask(request({{CRED_ACCOUNT, "joe:*"}, {CRED_PASSWORD, "1000"}}));
  EXPECT_EQ(response(ERR_PERMANENT), o.out);
}

// A scan that reached the end of the file (an unknown account) read every line into the file's
// buffer: none of them may outlive the request in freed memory.
TEST_F(Pwfile, FreedMemoryKeepsNoPasswordLine) {
  // Both stored passwords start with the marker and the request never holds it, so a marker in
  // freed memory can only come from the file.
  file("joe:Marker-s3cret:1000:100:Joe:/home/joe:/bin/sh\nann:Marker-2:1001:100::/h:/s\n");
  const std::string spy = test_bin("libfreespy.so");
  // The three accounts end the scan at different points: mallory after the whole file, ann at the
  // last line and joe at the first. The password is wrong for both existing accounts, so the
  // status is the same each time, and the error output has to stay empty with the spy loaded.
  for (const char* account : {"mallory", "ann", "joe"}) {
    const Outcome o = ask(request({{CRED_ACCOUNT, account}, {CRED_PASSWORD, "pw"}}),
                          {{"LD_PRELOAD", spy}, {"AXO_FREESPY_MARKER", "Marker-"}});
    EXPECT_EQ(ERR_PERMANENT, o.status) << account;
    EXPECT_EQ("", o.err) << account;
  }
}

// Here AXO_PWFILE_PWCMP holds the path of a program that compares the passwords in place of the
// built-in methods. The fake one gives the answer it is told to and notes what it was given in
// files under dir_.
class PwfileProgram : public Pwfile {
 protected:
  // The fake program lists its open descriptors. Any that the test runner itself had inherited
  // would show up in that list and be blamed on the module.
  void SetUp() override { axo::test::pass_on_no_descriptors(); }
  // The AXO_FAKE_PWCMP_ variables are meant for the fake program, which gets them through the
  // module's environment.
  Outcome check(const std::string& answer, const std::string& program,
                const std::string& password) {
    return ask(request({{CRED_ACCOUNT, "joe"}, {CRED_PASSWORD, password}}),
               {{"AXO_PWFILE_PWCMP", program},
                {"AXO_FAKE_PWCMP_ANSWER", answer},
                {"AXO_FAKE_PWCMP_INPUT", dir_ / "input"},
                {"AXO_FAKE_PWCMP_STATUS", dir_ / "status"}});
  }
  const std::string fake_ = test_bin("fake-pwcmp");
};

TEST_F(PwfileProgram, ReceivesPasswordAndStoredValue) {
  file("joe:$1$stored:5:6:J:/h:/s\n");
  const Outcome o = check("0", fake_, "pass word");
  EXPECT_EQ(0, o.status);
  // The length is spelt out because the text holds NULs: 9 bytes of password, a NUL, 9 bytes of
  // stored value and a NUL make 20.
  EXPECT_EQ(std::string("pass word\0$1$stored\0", 20), read_file(dir_ / "input"));
  // Its two pipes on 0 and 1 besides the error output, and it saw its input end.
  EXPECT_EQ("fds 0 1 2\nsigpipe default\neof\n", read_file(dir_ / "status"));
}

// An answer other than 0, be it 1 or 255, is a mismatch and refuses the password. A program that
// gives no answer or cannot be started has compared nothing, so the result is ERR_IO and the user
// is not told that the password was wrong.
TEST_F(PwfileProgram, Answers) {
  file("joe:stored:5:6:J:/h:/s\n");
  const struct {
    const char* name;
    std::string answer, program;
    int want;
  } cases[] = {
      {"mismatch", "1", fake_, ERR_PERMANENT},
      {"mismatch of another byte", "255", fake_, ERR_PERMANENT},
      // 260 travels as its low eight bits.
      {"closes its output", "close", fake_, ERR_IO},
      {"cannot be run", "0", dir_ / "none", ERR_IO},
  };
  for (const auto& c : cases) {
    const Outcome o = check(c.answer, c.program, "pw");
    EXPECT_EQ(response(c.want), o.out) << c.name;
    EXPECT_EQ(c.want, o.status) << c.name;
  }
}

}  // namespace
