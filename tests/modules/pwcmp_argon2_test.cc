// Argon2 values in the crypt method of the password comparison, made by the independent argon2
// tool; and axo-pwfile verifying one end to end, also when the library that checks a value cannot
// be loaded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "axo/protocol.h"
#include "pwcmp/pwcmp.h"
#include "tests/support/testkit.h"
#include "tests/support/wire.h"

namespace {

using axo::test::bin;
using axo::test::Command;
using axo::test::preload_env;
using axo::test::run;
using axo::test::test_bin;
using axo::test::TempDir;
using axo::test::write_file;

// The encoded hash of `password` as the argon2 tool writes it; `variant` is "-id", "-i" or "-d".
std::string argon2_tool(const std::string& password, const char* variant, const char* salt) {
  const auto outcome = run(
      Command{.argv = {"argon2", salt, variant, "-e", "-t", "2", "-m", "10"}, .input = password});
  EXPECT_EQ(0, outcome.status) << outcome.err;
  std::string hash = outcome.out;
  while (!hash.empty() && hash.back() == '\n') hash.pop_back();
  return hash;
}

TEST(PwcmpArgon2, ToolHashesInTheCryptMethod) {
  const std::string pw = "correct horse";
  const std::string id = argon2_tool(pw, "-id", "saltsaltsalt");
  const std::string i = argon2_tool(pw, "-i", "pepperpepper");
  const std::string d = argon2_tool(pw, "-d", "saltsaltsalt");
  ASSERT_EQ(0u, id.rfind("$argon2id$v=19$m=1024,t=2,p=1$", 0)) << id;
  ASSERT_EQ(0u, i.rfind("$argon2i$", 0)) << i;
  // The same hash with four lanes: the library's own form of a value with parallelism.
  const auto four =
      run(Command{.argv = {"argon2", "saltsaltsalt", "-id", "-e", "-t", "1", "-m", "10", "-p", "4"},
                  .input = pw});
  std::string p4 = four.out.substr(0, four.out.find('\n'));

  std::string other_variant = id;  // an argon2i value relabelled as argon2id
  other_variant.replace(0, 9, "$argon2i");
  std::string flipped = id;  // one character of the hash changed
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  const struct {
    const char* name;
    std::string password, stored;
    int want;
  } cases[] = {
      {"argon2id right", pw, id, 0},
      {"argon2i right", pw, i, 0},
      {"argon2d right", pw, d, 0},
      {"four lanes right", pw, p4, 0},
      {"argon2id wrong", pw + "!", id, 1},
      {"argon2i wrong", "Correct horse", i, 1},
      {"empty password", "", id, 1},
      {"variant relabelled", pw, other_variant, 1},
      {"hash altered", pw, flipped, 1},
      {"truncated", pw, id.substr(0, id.size() - 10), 1},
      {"prefix only", pw, "$argon2id$", 1},
      {"no parameters", pw, "$argon2id$v=19$c2FsdHNhbHQ$abc", 1},
      {"cost out of range", pw, "$argon2id$v=19$m=1,t=0,p=1$c2FsdHNhbHQ$5fWUFPxh3TPcMxvs", 1},
      {"upper-case variant is no Argon2 and no crypt scheme", pw, "$ARGON2ID$x", 1},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(1, pwcmp_start("crypt")) << c.name;
    EXPECT_EQ(c.want, pwcmp_check(c.password.c_str(), c.stored.c_str())) << c.name;
    pwcmp_stop();
  }
  // The plain method compares text, whatever the text looks like.
  ASSERT_EQ(1, pwcmp_start("plain"));
  EXPECT_EQ(1, pwcmp_check(pw.c_str(), id.c_str()));
  EXPECT_EQ(0, pwcmp_check(id.c_str(), id.c_str()));
  pwcmp_stop();
}

TEST(PwcmpArgon2, PwfileVerifiesArgon2Lines) {
  TempDir dir;
  const std::string hash = argon2_tool("s3cret", "-id", "saltsaltsalt");
  write_file(dir / "passwd", "joe:" + hash + ":1000:100:Joe:/home/joe:/bin/sh\n");
  for (const auto& [password, want] :
       std::vector<std::pair<std::string, int>>{{"s3cret", 0}, {"s3creT", ERR_PERMANENT}}) {
    const auto outcome = run(
        Command{.argv = {bin("axo-pwfile")},
                .input = axo::test::request2({{CRED_ACCOUNT, "joe"}, {CRED_PASSWORD, password}}),
                .set = {{"AXO_PWFILE_PATH", dir / "passwd"}, {"AXO_PWFILE_PWCMP", "crypt"}},
                .unset = {"AXO_LOOKUP_SECRET"}});
    EXPECT_EQ(want, outcome.status) << password;
  }
}

// crypt, Argon2 and HMAC-MD5 come from libraries loaded when a check first needs them. When one
// cannot be loaded, nothing was checked: the answer is ERR_IO and a line names the library, never
// "wrong password" (ERR_PERMANENT).
TEST(PwcmpArgon2, LibraryThatCannotBeLoadedIsNoMismatch) {
  TempDir dir;
  const std::string hash = argon2_tool("s3cret", "-id", "saltsaltsalt");
  const auto yescrypt = run(Command{.argv = {"mkpasswd", "-m", "yescrypt", "s3cret"}});
  ASSERT_EQ(0, yescrypt.status) << yescrypt.err;
  write_file(dir / "passwd", "joe:" + hash + ":1000:100:Joe:/home/joe:/bin/sh\n"
                             "tim:tanstaaftanstaaf:5:6:Tim:/h:/s\n"
                             "ann:" + yescrypt.out.substr(0, yescrypt.out.find('\n')) +
                             ":7:8:Ann:/h:/s\n");
  const std::string cram_md5 = axo::test::request2(
      {{CRED_ACCOUNT, "tim"},
       {CRED_CHALLENGE, "<1896.697170952@postoffice.reston.mci.net>"},
       {CRED_RESPONSE, axo::test::bytes({0xb9, 0x13, 0xa6, 0x02, 0xc7, 0xed, 0xa7, 0xa4, 0x95, 0xb4,
                                         0xe6, 0xe7, 0x33, 0x4d, 0x38, 0x90})},
       {CRED_RESPONSE_TYPE, "CRAM-MD5"}});
  const struct {
    const char* name;
    std::string method, request, library;
  } cases[] = {
      {"argon2", "crypt",
       axo::test::request2({{CRED_ACCOUNT, "joe"}, {CRED_PASSWORD, "s3cret"}}), "libargon2.so"},
      {"argon2, wrong password", "crypt",
       axo::test::request2({{CRED_ACCOUNT, "joe"}, {CRED_PASSWORD, "s3creT"}}), "libargon2.so"},
      {"cram-md5", "plain", cram_md5, "libnettle.so"},
      {"yescrypt", "crypt",
       axo::test::request2({{CRED_ACCOUNT, "ann"}, {CRED_PASSWORD, "s3cret"}}), "libcrypt.so"},
  };
  for (const auto& c : cases) {
    Command command{.argv = {bin("axo-pwfile")},
                    .input = c.request,
                    .set = preload_env(test_bin("libfailcall.so")),
                    .unset = {"AXO_LOOKUP_SECRET"}};
    command.set["AXO_PWFILE_PATH"] = dir / "passwd";
    command.set["AXO_PWFILE_PWCMP"] = c.method;
    // Loaded, the same requests pass: what fails below is the loading alone.
    if (c.name != std::string("argon2, wrong password")) {
      const auto loaded = run(command);
      EXPECT_EQ(0, loaded.status) << c.name << ": " << loaded.err;
    }
    command.set["FAILCALL"] = "dlopen";
    const auto outcome = run(command);
    EXPECT_EQ(ERR_IO, outcome.status) << c.name;
    EXPECT_EQ(0u, outcome.err.find("axo-pwfile: error: unable to load " + c.library))
        << c.name << ": " << outcome.err;
  }
}

}  // namespace
