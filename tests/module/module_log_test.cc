// The request log, read back from a local-socket server: one line per request whatever bytes the
// account and domain hold.
#include <gtest/gtest.h>

#include "axo/protocol.h"
#include "tests/module/server_harness.h"

namespace axo::test {
namespace {

TEST(RequestLog, EscapesBytesThatCouldBreakTheLine) {
  const struct {
    const char* name;
    std::string account, domain, line;
  } cases[] = {
      {"plain", "alice", "example.com", "+ alice@example.com"},
      {"eight-bit bytes unchanged", "j\xc3\xb6rg",
       "b\xc3\xbc"
       "cher.example",
       "+ j\xc3\xb6rg@b\xc3\xbc"
       "cher.example"},
      {"line feed cannot forge a line", "x\n+ root", "", "+ x\\n+ root"},
      {"tab and carriage return", "a\tb\rc", "", "+ a\\tb\\rc"},
      {"other controls and DEL", "a\x01\x1f\x7f", "", "+ a\\x01\\x1f\\x7f"},
      {"backslash", "a\\x41", "", "+ a\\\\x41"},
      {"NUL in the domain", "bob", std::string("ex\0ample", 8), "+ bob@ex\\x00ample"},
  };
  TempDir dir;
  Server server({bin("axo-fakeserve-local"), dir / "sock"});
  ASSERT_TRUE(server.started()) << server.errors();
  std::string expected = "Starting.\n";
  for (const auto& c : cases) {
    std::vector<std::pair<int, std::string>> items = {{1, c.account}, {3, "pw"}};
    if (!c.domain.empty()) items.push_back({2, c.domain});
    EXPECT_EQ(0, local_exchange(dir / "sock", v2_request("", items))[0]) << c.name;
    expected += c.line + "\n";
  }
  EXPECT_EQ(expected, server.log());
}

TEST(RequestLog, LongestRequestFitsOneLine) {
  // Every byte of a 512-byte request's account and domain needs the longest escape.
  TempDir dir;
  Server server({bin("axo-fakeserve-local"), dir / "sock"});
  ASSERT_TRUE(server.started()) << server.errors();
  const std::string request =
      v2_request("", {{1, std::string(255, '\x01')}, {2, std::string(250, '\x02')}});
  ASSERT_EQ(512u, request.size());
  EXPECT_EQ(bytes({ERR_NO_CREDENTIAL, 0, 0}), local_exchange(dir / "sock", request));
  std::string line = "? ";
  for (int i = 0; i < 255; ++i) line += "\\x01";
  line += "@";
  for (int i = 0; i < 250; ++i) line += "\\x02";
  EXPECT_EQ("Starting.\n" + line + "\n", server.log());
}

}  // namespace
}  // namespace axo::test
