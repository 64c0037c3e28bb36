// The UDP server never joins an endless exchange of replies: every reply fed back as a request, to
// the same server or to another one, draws at most a few more; a datagram from the server's own
// address and port is not answered. Whatever is not answered is still logged.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <stddef.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "axo/protocol.h"
#include "tests/module/server_harness.h"

namespace axo::test {
namespace {

using Clock = std::chrono::steady_clock;

// More replies than any chain should draw: the test stops feeding a chain there.
constexpr int kHopLimit = 12;
// Replies that may follow a starting datagram before the exchange dies out.
constexpr int kFewHops = 3;

std::unique_ptr<Server> start_udp(const std::string& ip, uint16_t port) {
  auto server = std::make_unique<Server>(
      std::vector<std::string>{test_bin("axo-fakeserve-udp"), ip, std::to_string(port)});
  EXPECT_TRUE(server->started()) << server->errors();
  return server;
}

size_t log_lines(const Server& server) {
  const std::string log = server.log();
  return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
}

// Every shape of datagram the server can send back, and requests that lead to each.
std::vector<std::pair<std::string, std::string>> starting_datagrams() {
  std::vector<std::pair<std::string, std::string>> d = {
      {"empty", ""},
      {"v1 version byte alone", bytes({1})},
      {"v2 version byte alone", bytes({2})},
      {"v2 without its end", bytes({2, 0})},
      {"v2 random past the end", bytes({2, 5, 1})},
      {"v2 item past the end", bytes({2, 0, 1, 9, 'a'})},
      {"shortest v2", bytes({2, 0, 0})},
      {"v1 without its end", bytes({1, 'a', 0})},
      {"v1 two credentials", std::string("\x01u\0d\0a\0b\0\0", 10)},
      {"v1 success", std::string("\x01u\0\0pw\0\0", 8)},
      {"v1 wrong password", std::string("\x01u\0\0no\0\0", 8)},
      {"v2 success", v2_request("\x11\x22", {{1, "alice"}, {3, "pw"}})},
      {"v2 unknown account", v2_request("\x01", {{1, "nobody"}, {3, "pw"}})},
      {"v2 no password", v2_request("", {{1, "alice"}})},
      {"v2 of 512 bytes",
       v2_request("", {{1, std::string(255, 'a')}, {3, "pw"}, {9, std::string(246, 'x')}})},
      {"version 3", bytes({3, 0, 0})},
      {"version 255", bytes({255})},
  };
  // Replies of each status, in both versions' shapes, with and without random bytes.
  for (int status : {0, 1, 2, 3, 4, 5, 6, 7, 100, 255}) {
    const std::string name = "status " + std::to_string(status);
    d.push_back({name + " v2 reply", bytes({status, 0, 0})});
    d.push_back({name + " v2 reply with random bytes", bytes({status, 2, 0xAA, 0xBB, 0})});
    d.push_back({name + " v1 reply", bytes({status, 0})});
    d.push_back({name + " v2 reply with facts", bytes({status, 0, 1, 1, 'a', 5, 1, '/', 0})});
    d.push_back({name + " v1 reply with facts", bytes({status, 1, 'a', 0, 5, '/', 0, 0})});
  }
  return d;
}

struct Chain {
  std::string name;
  std::unique_ptr<UdpClient> client = std::make_unique<UdpClient>();
  int hops = 0;  // replies drawn
  bool over = false;
};

// Sends each starting datagram to target(0), then feeds each reply back as the next request, to
// target(hop), until no reply comes. All chains run side by side, a round at a time.
std::vector<Chain> feed_back(const std::function<uint16_t(int)>& target) {
  std::vector<Chain> chains;
  for (const auto& [name, datagram] : starting_datagrams()) {
    chains.push_back(Chain{name});
    chains.back().client->send(target(0), datagram);
  }
  auto open = [&] {
    return std::any_of(chains.begin(), chains.end(), [](auto& c) { return !c.over; });
  };
  for (int round = 0; round <= kHopLimit && open(); ++round) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(500);
    for (Chain& c : chains) {
      if (c.over) continue;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      const auto reply = c.client->receive(left > 0 ? static_cast<int>(left) : 0);
      if (!reply || ++c.hops > kHopLimit) {
        c.over = true;
        continue;
      }
      c.client->send(target(c.hops), *reply);
    }
  }
  return chains;
}

TEST(UdpReplies, FedBackTheyDieOutWithinAFewHops) {
  const uint16_t port_a = free_udp_port();
  auto a = start_udp("127.0.0.1", port_a);
  uint16_t port_b = free_udp_port();
  while (port_b == port_a) port_b = free_udp_port();
  auto b = start_udp("127.0.0.1", port_b);

  size_t sent_to_a = 0, sent_to_b = 0;
  const struct {
    const char* how;
    std::function<uint16_t(int)> target;
  } ways[] = {
      {"same server",
       [&](int) {
         ++sent_to_a;
         return port_a;
       }},
      {"two servers in turn",
       [&](int hop) {
         ++(hop % 2 == 0 ? sent_to_a : sent_to_b);
         return hop % 2 == 0 ? port_a : port_b;
       }},
  };
  for (const auto& way : ways) {
    for (const Chain& c : feed_back(way.target)) {
      EXPECT_TRUE(c.over) << way.how << ": " << c.name;
      EXPECT_LE(c.hops, kFewHops) << way.how << ": " << c.name;
    }
  }
  // Every datagram was handled and logged, answered or not.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while ((log_lines(*a) < 1 + sent_to_a || log_lines(*b) < 1 + sent_to_b) &&
         Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(1 + sent_to_a, log_lines(*a));
  EXPECT_EQ(1 + sent_to_b, log_lines(*b));
  EXPECT_TRUE(a->running());
  EXPECT_TRUE(b->running());
}

TEST(UdpReplies, ADatagramThatNoClientSendsIsLoggedNotAnswered) {
  const uint16_t port = free_udp_port();
  auto server = start_udp("127.0.0.1", port);
  UdpClient client;
  client.send(port, bytes({7, 0, 0}));
  // An empty datagram is answered: no reply is ever empty.
  client.send(port, "");
  EXPECT_EQ(bytes({2, 0, 0}), client.receive());
  client.send(port, v2_request("", {{1, "alice"}, {3, "pw"}}));
  EXPECT_EQ(fake_success("alice"), client.receive());
  EXPECT_EQ("Starting.\n? \n? \n+ alice\n", server->log());
}

// One datagram whose sender is the server's own address and port, forged through a raw socket.
// IPv4 allows a datagram without a checksum; over IPv6 the kernel fills it in (at offset 6).
void send_from_itself(int family, uint16_t port, const std::string& payload) {
  const int raw = socket(family, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
  ASSERT_GE(raw, 0) << strerror(errno);
  if (family == AF_INET6) {
    const int offset = offsetof(udphdr, check);
    ASSERT_EQ(0, setsockopt(raw, IPPROTO_IPV6, IPV6_CHECKSUM, &offset, sizeof offset));
  }
  std::string packet(sizeof(udphdr), '\0');
  udphdr header = {};
  header.source = htons(port);
  header.dest = htons(port);
  header.len = htons(static_cast<uint16_t>(sizeof header + payload.size()));
  header.check = 0;
  memcpy(packet.data(), &header, sizeof header);
  packet += payload;
  socklen_t len;
  sockaddr_storage to = inet_address(family, 0, &len);
  EXPECT_EQ(static_cast<ssize_t>(packet.size()),
            sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), len));
  close(raw);
}

TEST(UdpReplies, NoneToItself) {
  if (geteuid() != 0) GTEST_SKIP() << "forging a sender takes a raw socket, which needs root";
  std::vector<std::pair<int, const char*>> bindings = {{AF_INET, "127.0.0.1"},
                                                       {AF_INET, "0.0.0.0"}};
  if (has_ipv6_loopback()) bindings.insert(bindings.end(), {{AF_INET6, "::1"}, {AF_INET6, "::"}});
  for (const auto& [family, bound] : bindings) {
    const uint16_t port = free_udp_port(family);
    auto server = start_udp(bound, port);
    // A request it would answer with success, were it from anyone else.
    send_from_itself(family, port, v2_request("", {{1, "alice"}, {3, "pw"}}));
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (log_lines(*server) < 2 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A reply sent to itself would come in before this request and be logged before it.
    UdpClient client(family);
    client.send(port, v2_request("", {{1, "bob"}, {3, "pw"}}));
    EXPECT_EQ(fake_success("bob"), client.receive()) << bound;
    EXPECT_EQ("Starting.\n+ alice\n+ bob\n", server->log()) << bound;
  }
}

}  // namespace
}  // namespace axo::test
