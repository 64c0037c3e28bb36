/*
 * Checks passwords through pwcmp_start, pwcmp_check and pwcmp_stop with the plain method, the
 * crypt method and an external program. The method chosen at start is state shared by the whole
 * process, so each start is paired with a stop, in the test or in TearDown. A check returns 0 for
 * a match, 1 for a mismatch and -1 when nothing could be compared. The program tests steer a fake
 * program through environment variables and read back the files it leaves in a temporary
 * directory.
 */
#include "pwcmp/pwcmp.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "tests/modules/pwcmp_fixture.h"
#include "tests/support/testkit.h"

namespace {

using axo::test::bin;
using axo::test::test_bin;
using axo::test::read_file;
using axo::test::run;
using axo::test::TempDir;

// A hash made by an independent tool, never by the code under test.
std::string hash_by(std::vector<std::string> argv) {
  // A tool that is absent or fails is reported here, but the test goes on with whatever output
  // there was.
  const auto outcome = run({argv});
  EXPECT_EQ(0, outcome.status) << argv[0] << ": " << outcome.err;
  std::string hash = outcome.out;
  while (!hash.empty() && hash.back() == '\n') hash.pop_back();
  return hash;
}

TEST(Pwcmp, PlainAndCrypt) {
  const std::string pw = "s3cret";
  const std::string yescrypt = hash_by({"mkpasswd", "-m", "yescrypt", pw});
  const std::string sha512 = hash_by({"mkpasswd", "-m", "sha-512", pw});
  const std::string md5 = hash_by({"mkpasswd", "-m", "md5crypt", pw});
  const std::string bcrypt = hash_by({"mkpasswd", "-m", "bcrypt", pw});
  const std::string des = hash_by({"mkpasswd", "-m", "descrypt", pw});
  const std::string openssl_md5 = hash_by({"openssl", "passwd", "-1", pw});
  // The apr1 variant is a valid hash of the right password, yet the crypt method must refuse it
  // because crypt has no such scheme.
  const std::string apr1 = hash_by({"openssl", "passwd", "-apr1", pw});
  const struct {
    const char* name;
    const char* method;
    std::string password, stored;
    int want;
  } cases[] = {
      {"plain equal", "plain", pw, pw, 0},
      {"plain by default", nullptr, pw, pw, 0},
      {"empty method is plain", "", pw, pw, 0},
      {"plain differs in case", "plain", pw, "s3creT", 1},
      {"plain stored longer", "plain", pw, pw + "x", 1},
      {"plain given longer", "plain", pw + "x", pw, 1},
      {"plain never hashes", "plain", pw, md5, 1},
      {"yescrypt", "crypt", pw, yescrypt, 0},
      {"sha-512", "crypt", pw, sha512, 0},
      {"md5crypt", "crypt", pw, md5, 0},
      {"bcrypt", "crypt", pw, bcrypt, 0},
      {"descrypt", "crypt", pw, des, 0},
      {"md5crypt from openssl", "crypt", pw, openssl_md5, 0},
      {"yescrypt wrong", "crypt", "s3creT", yescrypt, 1},
      {"sha-512 wrong", "crypt", "s3cre", sha512, 1},
      {"md5crypt wrong", "crypt", pw + "x", md5, 1},
      {"crypt never compares plain text", "crypt", pw, pw, 1},
      {"locked", "crypt", pw, "!" + sha512, 1},
      {"star", "crypt", pw, "*", 1},
      {"empty stored", "crypt", pw, "", 1},
      {"scheme crypt does not know", "crypt", pw, apr1, 1},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(1, pwcmp_start(c.method)) << c.name;
    EXPECT_EQ(c.want, pwcmp_check(c.password.c_str(), c.stored.c_str())) << c.name;
    pwcmp_stop();
  }
}

TEST(Pwcmp, NoMethodCannotCompare) {
  // A stop without a start is allowed, and it clears any method that an earlier test in this
  // process left active.
  pwcmp_stop();
  EXPECT_EQ(-1, pwcmp_check("a", "a"));
}

// Runs checks against the fake comparison program and keeps what it wrote down.
class PwcmpProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // Done before any program starts, so the descriptor list it reports does not depend on how the
    // test itself was launched.
    axo::test::pass_on_no_descriptors();
    setenv("AXO_FAKE_PWCMP_INPUT", (dir_ / "input").c_str(), 1);
    setenv("AXO_FAKE_PWCMP_STATUS", (dir_ / "status").c_str(), 1);
  }
  void TearDown() override {
    // Stops the program of tests that do not do so themselves, while dir_ still exists; after a
    // test's own stop, this second one is harmless.
    pwcmp_stop();
    unsetenv("AXO_FAKE_PWCMP_INPUT");
    unsetenv("AXO_FAKE_PWCMP_STATUS");
    unsetenv("AXO_FAKE_PWCMP_ANSWER");
  }
  // Call it before pwcmp_start: a running program keeps the environment it was started with.
  void answer(const char* how) { setenv("AXO_FAKE_PWCMP_ANSWER", how, 1); }
  std::string input() const { return read_file(dir_ / "input"); }
  std::string status() const { return read_file(dir_ / "status"); }

  TempDir dir_;
  const std::string fake_ = test_bin("fake-pwcmp");
};

TEST_F(PwcmpProgram, OneProgramServesEveryCheckAndEndsAtStop) {
  answer("0");
  ASSERT_EQ(1, pwcmp_start(fake_.c_str()));
  EXPECT_EQ(0, pwcmp_check("pass word", "$1$stored"));
  EXPECT_EQ(0, pwcmp_check("", "x"));
  pwcmp_stop();
  // Each check sends the password and the stored value, each ended by a NUL: 10 + 10 bytes, then 1
  // + 2 for the empty password and "x", 23 in all. The explicit length keeps the literal from
  // ending at its first NUL.
  EXPECT_EQ(std::string("pass word\0$1$stored\0\0x\0", 23), input());
  // Only its two pipes, on 0 and 1, besides the error output; stop waited for it to finish.
  EXPECT_EQ("fds 0 1 2\nsigpipe default\neof\n", status());
}

TEST_F(PwcmpProgram, CallersInheritableDescriptorsDoNotReachIt) {
  // A module that was itself handed an open file without close-on-exec keeps it to itself.
  const int inheritable = dup2(2, 41);
  ASSERT_EQ(41, inheritable);
  answer("0");
  ASSERT_EQ(1, pwcmp_start(fake_.c_str()));
  EXPECT_EQ(0, pwcmp_check("pw", "pw"));
  pwcmp_stop();
  close(inheritable);
  EXPECT_EQ("fds 0 1 2\nsigpipe default\neof\n", status());
}

// Any byte but zero is a mismatch. 255 matters most, since read as a signed char it would be -1,
// the value for a failed check.
TEST_F(PwcmpProgram, AnswerByte) {
  const struct {
    const char* byte;
    int want;
  } cases[] = {{"0", 0}, {"1", 1}, {"100", 1}, {"255", 1}};
  for (const auto& c : cases) {
    answer(c.byte);
    ASSERT_EQ(1, pwcmp_start(fake_.c_str()));
    EXPECT_EQ(c.want, pwcmp_check("a", "b")) << "answer " << c.byte;
    EXPECT_EQ(c.want, pwcmp_check("a", "b")) << "again, answer " << c.byte;
    pwcmp_stop();
  }
}

TEST_F(PwcmpProgram, ProgramThatClosesItsOutput) {
  answer("close");
  ASSERT_EQ(1, pwcmp_start(fake_.c_str()));
  EXPECT_EQ(-1, pwcmp_check("a", "b"));
}

TEST_F(PwcmpProgram, ProgramThatCannotBeRunFailsTheFirstCheck) {
  // Method names are case-sensitive, so "PLAIN" and "CRYPT" are looked up as programs. The other
  // two are a missing file and a directory, which cannot be executed.
  const std::string names[] = {"PLAIN", "CRYPT", dir_ / "none", dir_.path()};
  for (const std::string& name : names) {
    ASSERT_EQ(1, pwcmp_start(name.c_str())) << name;
    // The two texts are equal, so falling back to a plain comparison would show as 0.
    EXPECT_EQ(-1, pwcmp_check("a", "a")) << name;
    pwcmp_stop();
  }
}

// A program that has gone makes the write fail; the signal that the write raises must not end the
// module. The password is larger than a pipe holds, so the write is still going when the
// program ends.
TEST_F(PwcmpProgram, WriteToProgramThatHasEndedReportsFailure) {
  answer("exit");
  ASSERT_EQ(1, pwcmp_start(fake_.c_str()));
  const std::string big(1 << 20, 'p');
  EXPECT_EQ(-1, pwcmp_check(big.c_str(), "x"));
  // The failure lasts: a later, small request is not answered either.
  EXPECT_EQ(-1, pwcmp_check("a", "x"));
}

TEST_F(PwcmpProgram, NameSearchedAlongPath) {
  const std::string saved = getenv("PATH");
  // The first directory does not exist, so the search has to go on to the second.
  setenv("PATH", ("/nonexistent:" + test_bin("")).c_str(), 1);
  answer("1");
  const int started = pwcmp_start("fake-pwcmp");
  // Restored before the ASSERT, which could otherwise leave the test with the altered PATH.
  setenv("PATH", saved.c_str(), 1);
  ASSERT_EQ(1, started);
  EXPECT_EQ(1, pwcmp_check("a", "b"));
}

}  // namespace
