// The exchange log line of the auth sockets.
#include "fronts/front_log.h"

#include <gtest/gtest.h>

#include <string>

namespace axo::fronts {
namespace {

std::string line(char mark, std::string_view mechanism, std::string_view outcome,
                 std::string_view account) {
  char buffer[kLogLineMax];
  // The string takes its length from format_exchange, so the buffer needs no closing NUL.
  return std::string(buffer, format_exchange(buffer, mark, mechanism, outcome, account));
}

TEST(FrontLog, Lines) {
  EXPECT_EQ("+ PLAIN accepted tim@example.org\n",
            line('+', "PLAIN", "accepted", "tim@example.org"));
  EXPECT_EQ("- GSSAPI unknown mechanism\n", line('-', "GSSAPI", "unknown mechanism", ""));
  // A backslash is doubled so that it cannot be mistaken for the start of an escape; the two bytes
  // above 0x7f pass unchanged.
  EXPECT_EQ("- LOGIN rejected a\\nb\\tc\\\\d\\x01\\x7f\xc3\xa9\n",
            line('-', "LOGIN", "rejected", "a\nb\tc\\d\x01\x7f\xc3\xa9"));
  // The mechanism is escaped like the account, so a CR or LF in it cannot start a second log line.
  EXPECT_EQ("? X\\r\\n+ unavailable x\n", line('?', "X\r\n+", "unavailable", "x"));
}

TEST(FrontLog, LongAccountsAreCut) {
  const std::string l = line('-', "PLAIN", "rejected", std::string(5000, '\x01'));
  EXPECT_EQ(l.size() - 1, l.find('\n'));
  EXPECT_EQ("- PLAIN rejected ", l.substr(0, 17));
  // 17 bytes of prefix, 4 for each escaped \x01, 3 dots and the LF: kLogAccountMax counts bytes
  // before escaping.
  EXPECT_EQ(17 + 4 * kLogAccountMax + 3 + 1, l.size());
  EXPECT_EQ("...\n", l.substr(l.size() - 4));
  // The longest line of all fits.
  EXPECT_LE(line('-', std::string(500, '\n'), "unknown mechanism", std::string(9000, '\t')).size(),
            kLogLineMax);
}

}  // namespace
}  // namespace axo::fronts
