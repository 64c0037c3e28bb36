// Message lines, seen from outside: a tiny program per case prints through msg_* and exits.
#include <gtest/gtest.h>

#include "tests/support/testkit.h"

namespace {

using axo::test::test_bin;
using axo::test::run;

// Each mode runs in a process of its own, because the die modes end the program and their exit
// status is part of what is checked.
TEST(Msg, LinesAndStatuses) {
  const struct {
    const char* mode;
    int status;
    const char* err;
  } cases[] = {
      {"error", 0, "nub-msg: error: unable to open /x: No such file or directory\n"},
      {"common", 0, "nub-msg: Authentication failed, error #100\n"},
      {"die", 111, "nub-msg: usage: nub-msg -local /PATH/TO/SOCKET\n"},
      {"die-newline", 1, "nub-msg: Incorrect usage.\nusage: x\n"},
      {"pid", 0, "nub-msg[PID]: error: text\n"},
  };
  for (const auto& c : cases) {
    auto outcome = run({{test_bin("nub-msg"), c.mode}});
    std::string err = outcome.err;
    // The process id changes from run to run, so the text between the brackets becomes PID:
    // "nub-msg[4711]:" is compared as "nub-msg[PID]:".
    if (const auto at = err.find('['); at != std::string::npos)
      err.replace(at + 1, err.find(']') - at - 1, "PID");
    EXPECT_EQ(c.status, outcome.status) << c.mode;
    EXPECT_EQ(c.err, err) << c.mode;
    // Expected in the die modes too: ending the program must not lose what it printed earlier.
    EXPECT_EQ("out before\n", outcome.out) << c.mode;
  }
}

}  // namespace
