// The UDP transport, for real, against the fake UDP module: resends after silence, the give-up
// after four sends, the reply limit, and the addresses it refuses before sending anything. The
// two slow cases are TESTs of their own so that they run side by side.
#include <gtest/gtest.h>
#include <string.h>

#include "axo/client.h"
#include "tests/client/client_fixture.h"
#include "tests/module/server_harness.h"

namespace {

using namespace axo::test;

// Packs a request into a packet and returns the transport's own status. The request must fit the
// packet's data array, as the copy has no bound of its own; the short requests here do.
int exchange(const std::string& address, const std::string& request, axo_packet* response) {
  axo_packet req = {};
  req.length = static_cast<uint32_t>(request.size());
  memcpy(req.data, request.data(), request.size());
  return axo_xfer_udp_packets(address.c_str(), &req, response);
}

// Protocol 2, a count of two random bytes, 'r' and 'x', then item 1 with length 1 and value 'a',
// and the closing 0.
const std::string kRequest = bytes({2, 2, 'r', 'x', 1, 1, 'a', 0});

TEST(XferUdp, AnswerAtOnce) {
  TempDir dir;
  // The substr keeps 1, 1, 'a' and drops the list's terminator, since the reply expected below
  // ends in a single 0.
  UdpModule udp(dir, 0, 0, hex(items2({{1, "a"}}).substr(0, 3)));
  // Taken after the module has started, so the later comparison shows just what the exchange
  // itself left open.
  const std::vector<int> before = open_fds();
  axo_packet response = {};
  ASSERT_EQ(0, exchange(udp.address(), kRequest, &response));
  EXPECT_EQ(bytes({0, 2, 'r', 'x', 1, 1, 'a', 0}),
            std::string(reinterpret_cast<char*>(response.data), response.length));
  EXPECT_EQ(1, udp.received());
  EXPECT_EQ(kRequest, udp.last_request());
  EXPECT_EQ(before, open_fds());
}

TEST(XferUdp, ReplyIsCutAt512) {
  TempDir dir;
  // 600 payload bytes exceed what a reply may hold; the exchange still succeeds, with the length
  // cut to 512.
  UdpModule udp(dir, 0, 0, hex(std::string(600, 'f')));
  axo_packet response = {};
  ASSERT_EQ(0, exchange(udp.address(), kRequest, &response));
  EXPECT_EQ(512u, response.length);
}

TEST(XferUdp, ResendsUntilAnswered) {
  TempDir dir;
  // The first two requests go unanswered and the third gets the reply, hence three received. The
  // host is given by name here, so the address also goes through name resolution.
  UdpModule udp(dir, 2, 0);
  axo_packet response = {};
  ASSERT_EQ(0, exchange("localhost:" + std::to_string(udp.port()), kRequest, &response));
  EXPECT_EQ(3, udp.received());
}

TEST(XferUdp, GivesUpAfterFourSends) {
  TempDir dir;
  // 1000 ignored requests are far more than the client sends, so no answer ever comes.
  UdpModule udp(dir, 1000, 0);
  const std::vector<int> before = open_fds();
  axo_packet response = {};
  EXPECT_EQ(ERR_IO, exchange(udp.address(), kRequest, &response));
  EXPECT_EQ(4, udp.received());
  EXPECT_EQ(before, open_fds());
}

TEST(XferUdp, UnusableAddresses) {
  const char* const cases[] = {"127.0.0.1",
                               "127.0.0.1:3x",
                               "127.0.0.1:-1",
                               "127.0.0.1: 53",
                               "127.0.0.1:65536",
                               "no-such-host.invalid:53",
                               ":53",
                               "[::1]",
                               "[::1]53",
                               "[::1:53",
                               "::1:53"};
  const std::vector<int> before = open_fds();
  for (const char* address : cases) {
    axo_packet response = {};
    // ERR_GENERAL tells an address that was refused from one that stayed silent, which ends in
    // ERR_IO after the resends.
    EXPECT_EQ(ERR_GENERAL, exchange(address, kRequest, &response)) << address;
  }
  EXPECT_EQ(before, open_fds());
}

// An IPv6 module, its address in brackets, through the protocol-2 client as a user names it.
TEST(XferUdp, IPv6) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback address on this machine";
  const std::string port = std::to_string(free_udp_port(AF_INET6));
  Server server({test_bin("axo-fakeserve-udp"), "::1", port});
  ASSERT_TRUE(server.started()) << server.errors();
  axo_packet response = {};
  const std::string request = v2_request("\x05", {{1, "alice"}, {3, "pw"}});
  ASSERT_EQ(0, exchange("[::1]:" + port, request, &response));
  EXPECT_EQ(fake_success("alice", "\x05"),
            std::string(reinterpret_cast<char*>(response.data), response.length));
  // The module name has colons of its own after the prefix, so the bracketed address and port must
  // reach the transport whole.
  EXPECT_EQ(0, axo_client_authenticate_password(("axo-udp:[::1]:" + port).c_str(), "alice",
                                                nullptr, "pw", 0));
  EXPECT_STREQ("alice", axo_fact_username);
}

TEST(XferUdp, CompatWrapper) {
  TempDir dir;
  // The 5 is the status and comes back as the reply's first byte. No items are given, so the
  // terminator follows the echoed random bytes directly.
  UdpModule udp(dir, 0, 5);
  unsigned char buffer[AXO_MESSAGE_MAX];
  memcpy(buffer, kRequest.data(), kRequest.size());
  // The length goes in as the request's size and comes back as the reply's, both in the one
  // buffer.
  uint32_t length = static_cast<uint32_t>(kRequest.size());
  ASSERT_EQ(0, axo_xfer_udp(udp.address().c_str(), buffer, &length));
  EXPECT_EQ(bytes({5, 2, 'r', 'x', 0}), std::string(reinterpret_cast<char*>(buffer), length));
}

}  // namespace
