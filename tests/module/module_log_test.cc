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
  Server server({test_bin("axo-fakeserve-local"), dir / "sock"});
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
  Server server({test_bin("axo-fakeserve-local"), dir / "sock"});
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

// A server that checks no password must say so where its operator looks; one with a secret, or
// that authenticates, says nothing more than that it started.
TEST(RequestLog, LookupModeWithoutSecretIsAnnouncedAtStart) {
  const std::string warning = "lookup mode without a secret: passwords are not checked\n";
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::string start;
  } cases[] = {
      {"no secret", {{"AXO_LOOKUP_SECRET", ""}}, "Starting.\n" + warning},
      {"a secret", {{"AXO_LOOKUP_SECRET", "s3"}}, "Starting.\n"},
      {"authenticating", {}, "Starting.\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Server local({test_bin("axo-fakeserve-local"), dir / "sock"}, c.env);
    ASSERT_TRUE(local.started()) << c.name << local.errors();
    const uint16_t port = free_udp_port();
    Server udp({test_bin("axo-fakeserve-udp"), "127.0.0.1", std::to_string(port)}, c.env);
    ASSERT_TRUE(udp.started()) << c.name << udp.errors();
    // One request each shows that the start-up lines are complete.
    const std::string request = v2_request("", {{1, "alice"}, {3, "pw"}, {4, "s3"}});
    EXPECT_EQ(0, local_exchange(dir / "sock", request)[0]) << c.name;
    UdpClient client;
    client.send(port, request);
    EXPECT_EQ(0, client.receive().value_or("?")[0]) << c.name;
    EXPECT_EQ(c.start + "+ alice\n", local.log()) << c.name;
    EXPECT_EQ(c.start + "+ alice\n", udp.log()) << c.name;
  }
}

}  // namespace
}  // namespace axo::test
