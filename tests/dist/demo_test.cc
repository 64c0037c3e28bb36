// The tour that README's first command runs: run whole, as a newcomer would, it must show a
// success with the account's facts, a refusal and its status, and end well.
#include <gtest/gtest.h>

#include "tests/support/testkit.h"

namespace axo::test {
namespace {

// The section of the tour's output that starts at the heading `title`.
std::string section(const std::string& out, const std::string& title) {
  const size_t start = out.find("== " + title);
  if (start == std::string::npos) return "";
  const size_t end = out.find("\n== ", start + 1);
  return out.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(Demo, ShowsSuccessWithFactsARefusalAndEndsWell) {
  const Outcome o = run({.argv = {AXO_SOURCE_DIR "/scripts/demo", AXO_BUILD_DIR}});
  ASSERT_EQ(0, o.status) << o.out << o.err;

  const std::string ok = section(o.out, "The test client: alice with her password");
  EXPECT_NE(std::string::npos, ok.find("user name:        alice\n")) << ok;
  EXPECT_NE(std::string::npos, ok.find("real name:        Alice Liddell\n")) << ok;
  EXPECT_NE(std::string::npos, ok.find("exit status: 0\n")) << ok;

  const std::string no = section(o.out, "The test client: alice with a wrong password");
  EXPECT_NE(std::string::npos, no.find("error #100")) << no;
  EXPECT_NE(std::string::npos, no.find("exit status: 100\n")) << no;

  // Every part of the tour ran: none was skipped for want of a tool or a program.
  for (const char* title : {"The embedded SQL default", "qmail: is an address deliverable here",
                            "swaks: AUTH CRAM-MD5 as tim with the password \"tanstaaftanstaaf\"",
                            "bob@v.test with his password, through axo-boxkeep"}) {
    const std::string part = section(o.out, title);
    EXPECT_NE("", part) << title;
  }
  EXPECT_NE(std::string::npos,
            section(o.out, "swaks: AUTH CRAM-MD5 as tim with the password \"tanstaaftanstaaf\"")
                .find("235"))
      << o.out;
  EXPECT_NE(std::string::npos,
            section(o.out, "bob@v.test with his password, through axo-boxkeep").find("exit status: 0"))
      << o.out;
}

}  // namespace
}  // namespace axo::test
