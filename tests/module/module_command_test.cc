// The command-mode server, through the fake module program: one request in, one response out,
// the status as the exit status.
#include <gtest/gtest.h>

#include <string>

#include "axo/protocol.h"
#include "tests/support/testkit.h"
#include "tests/support/wire.h"

namespace {

using axo::test::Items;
using axo::test::parse2;
using axo::test::read_file;
using axo::test::request2;
using axo::test::run;
using axo::test::TempDir;
using axo::test::test_bin;

TEST(CommandServer, AnswersAndExitsWithTheStatus) {
  // `status` is expected twice, as the exit status and inside the response. In the last case 260
  // is 256 + 4: the flag is above the low byte, so 4 is left, which is ERR_IO.
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::string input;
    int status;
  } cases[] = {
      {"success", {}, request2({{1, "u"}}), 0},
      {"wrong password",
       {{"FAKE_PASSWORD", "right"}},
       request2({{1, "u"}, {3, "wrong"}}),
       ERR_PERMANENT},
      {"empty input", {}, "", ERR_BAD_CLIENT_DATA},
      {"fatal flag dropped", {{"FAKE_RESULTS", "260"}}, request2({{1, "u"}}), ERR_IO},
  };
  for (const auto& c : cases) {
    const auto outcome = run({{test_bin("fake-module")}, c.input, c.env});
    EXPECT_EQ(c.status, outcome.status) << c.name;
    // Even empty input must get a well-formed response, so parsing is checked in every case.
    const auto r = parse2(outcome.out);
    EXPECT_TRUE(r.ok) << c.name;
    EXPECT_EQ(c.status, r.status) << c.name;
    EXPECT_EQ("", outcome.err) << c.name;
  }
}

TEST(CommandServer, ReadsAtMost512Bytes) {
  // A valid request of exactly 512 bytes, then bytes that must never be read.
  std::string req = request2({{3, std::string(255, 'p')}, {5, std::string(250, 'c')}});
  // The two values take 255 + 250 = 505 bytes and the framing the other 7. At any other size the
  // test would miss the limit's exact edge.
  ASSERT_EQ(512u, req.size());
  // 600 bytes are sent in all, so the count of 512 expected below shows where reading ended.
  const auto outcome = run({{test_bin("fake-module")}, req + std::string(88, '\x07')});
  EXPECT_EQ(0, outcome.status);
  const auto r = parse2(outcome.out);
  ASSERT_TRUE(r.ok);
  ASSERT_FALSE(r.facts.empty());
  EXPECT_EQ((std::pair<int, std::string>{FACT_SUPP_GROUPID, "512"}), r.facts[0]);
}

TEST(CommandServer, StopRunsAfterEveryRequestButNotAfterFailedInit) {
  TempDir dir;
  const std::string stop = dir / "stop";
  auto outcome = run({{test_bin("fake-module")}, request2({{1, "u"}}), {{"FAKE_STOP_FILE", stop}}});
  EXPECT_EQ(0, outcome.status);
  EXPECT_EQ("stop\n", read_file(stop));

  outcome = run({{test_bin("fake-module")},
                 request2({{1, "u"}}),
                 {{"FAKE_STOP_FILE", stop}, {"FAKE_INIT", "6"}}});
  EXPECT_EQ(ERR_CONFIG, outcome.status);
  EXPECT_EQ("", outcome.out);  // nothing read, nothing written
  // The file is not removed between the runs, so this one line is the first run's.
  EXPECT_EQ("stop\n", read_file(stop));
}

TEST(CommandServer, ReadFailureWritesNothingAndExitsWithIoError) {
  TempDir dir;
  // The shell opens / as standard input, which succeeds, so the failure comes at the first read.
  // `exec` puts the program, passed as $0, in the shell's place, and the exit status is its own.
  const std::string stop = dir / "stop";
  // Reading a directory fails.
  const auto outcome = run(
      {{"sh", "-c", "exec \"$0\" < /", test_bin("fake-module")}, "", {{"FAKE_STOP_FILE", stop}}});
  EXPECT_EQ(ERR_IO, outcome.status);
  EXPECT_EQ("", outcome.out);
  // Init succeeded here, so stop runs although no request was read.
  EXPECT_EQ("stop\n", read_file(stop));
}

}  // namespace
