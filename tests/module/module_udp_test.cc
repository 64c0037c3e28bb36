// The UDP server, end to end: raw datagrams on the loopback address against the fake module and
// the system-account module.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "axo/protocol.h"
#include "tests/module/server_harness.h"

namespace axo::test {
namespace {

const std::string kUsage = "axo-fakeserve: usage: axo-fakeserve-udp IP PORT\n";

class UdpServer : public ::testing::Test {
 protected:
  std::unique_ptr<Server> start(std::map<std::string, std::string> env = {},
                                const std::string& program = test_bin("axo-fakeserve-udp")) {
    port = free_udp_port();
    auto server = std::make_unique<Server>(
        std::vector<std::string>{program, "127.0.0.1", std::to_string(port)}, env);
    EXPECT_TRUE(server->started()) << server->errors();
    return server;
  }
  // Host names resolve through a hosts file of the test's own, never through DNS; the passwd and
  // group files start empty.
  std::map<std::string, std::string> hosts_env() {
    write_file(dir / "hosts", "127.0.0.1 modulehost\n");
    write_file(dir / "passwd", "");
    write_file(dir / "group", "");
    auto env = nss_env(dir / "passwd", dir / "group");
    env["NSS_WRAPPER_HOSTS"] = dir / "hosts";
    // Resolving a name makes the wrapper open the C library itself, with a binding mode that the
    // address sanitizer refuses (and ends the program for) in a sanitizer build.
    env["NSS_WRAPPER_DISABLE_DEEPBIND"] = "1";
    return env;
  }

  TempDir dir;
  uint16_t port = 0;
};

TEST_F(UdpServer, UsageForWrongArgumentsAddressesAndPorts) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"127.0.0.1"},
      {"127.0.0.1", "5353", "x"},
      {"127.0.0.1", "0"},
      {"127.0.0.1", "65535"},
      {"127.0.0.1", "53x"},
      {"127.0.0.1", ""},
      {"127.0.0.1", "70000"},  // not cut to 16 bits (4464)
      {"127.0.0.1", "-1"},
      {"nohost", "5353"},
      {"[::1", "5353"},
      {"::1", "0"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {test_bin("axo-fakeserve-udp")};
    argv.insert(argv.end(), args.begin(), args.end());
    // Started as a server, so that a start that wrongly succeeds cannot hang the test.
    Server server(argv, hosts_env());
    const std::string name =
        args.empty() ? "no arguments" : args[0] + " " + (args.size() > 1 ? args[1] : "");
    EXPECT_EQ(1, server.exit_status()) << name;
    EXPECT_EQ(kUsage, server.errors()) << name;
    EXPECT_EQ("", server.log()) << name;
  }
}

TEST_F(UdpServer, AcceptsHostNamesAndEveryPortBelow65535) {
  // A module whose start fails right after the bind shows that the address and port were taken.
  for (const char* p : {"1", "65534"}) {
    for (const char* host : {"127.0.0.1", "modulehost"}) {
      auto env = hosts_env();
      env["FAKE_INIT_STATUS"] = "6";
      Server server({test_bin("axo-fakeserve-udp"), host, p}, env);
      EXPECT_EQ(6, server.exit_status()) << host << ":" << p << " " << server.errors();
      EXPECT_EQ("", server.errors());
    }
  }
}

TEST_F(UdpServer, AnswersEachDatagramToItsSender) {
  auto server = start();
  UdpClient client;
  uint16_t from = 0;
  client.send(port, v2_request("\x11\x22", {{1, "alice"}, {2, "example.com"}, {3, "pw"}}));
  EXPECT_EQ(fake_success("alice", "\x11\x22", "example.com"), client.receive(5000, &from));
  EXPECT_EQ(port, from) << "the reply comes from the server's own port";
  // An empty datagram is an empty request: malformed, and answered all the same.
  client.send(port, "");
  EXPECT_EQ(bytes({2, 0, 0}), client.receive());
  // Only the first 512 bytes of a longer datagram are the request.
  const std::string full =
      v2_request("", {{1, std::string(255, 'a')}, {3, "pw"}, {9, std::string(246, 'x')}});
  ASSERT_EQ(512u, full.size());
  client.send(port, full + std::string(88, 'z'));
  EXPECT_EQ(fake_success(std::string(255, 'a')), client.receive());
  // No sequence numbers: a request sent again is answered and logged again.
  const std::string wrong = v2_request("\x07", {{1, "alice"}, {3, "bad"}});
  client.send(port, wrong);
  client.send(port, wrong);
  EXPECT_EQ(v2_response(ERR_PERMANENT, "\x07", {}), client.receive());
  EXPECT_EQ(v2_response(ERR_PERMANENT, "\x07", {}), client.receive());
  EXPECT_EQ(
      "Starting.\n+ alice@example.com\n? \n+ " + std::string(255, 'a') + "\n- alice\n- alice\n",
      server->log());
}

TEST_F(UdpServer, TwoClientsAtOnceEachGetTheirOwnReply) {
  auto server = start();
  UdpClient first, second;
  first.send(port, v2_request("\x01", {{1, "first"}, {3, "pw"}}));
  second.send(port, v2_request("\x02", {{1, "second"}, {3, "pw"}}));
  EXPECT_EQ(fake_success("second", "\x02"), second.receive());
  EXPECT_EQ(fake_success("first", "\x01"), first.receive());
  EXPECT_EQ(std::nullopt, first.receive(100)) << "exactly one reply each";
  EXPECT_EQ(std::nullopt, second.receive(100)) << "exactly one reply each";
}

TEST_F(UdpServer, SignalsLogStopping) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto server = start();
    UdpClient client;
    client.send(port, v2_request("", {{1, "alice"}, {3, "pw"}}));
    ASSERT_TRUE(client.receive());
    kill(server->pid(), sig);
    EXPECT_EQ(0, server->exit_status()) << sig;
    EXPECT_EQ("Starting.\n+ alice\nStopping.\n", server->log()) << sig;
    EXPECT_EQ("", server->errors()) << "the module's stop callback does not run";
  }
}

TEST_F(UdpServer, FatalStatusStopsAfterTheReply) {
  auto server = start({{"FAKE_FATAL_ACCOUNT", "doom"}});
  UdpClient client;
  client.send(port, v2_request("\x05", {{1, "doom"}}));
  EXPECT_EQ(bytes({ERR_IO, 1, 5, 0}), client.receive());
  EXPECT_EQ(0, server->exit_status());
  EXPECT_EQ("Starting.\n? doom\n", server->log());
  EXPECT_EQ("axo-fakeserve: stopped\n", server->errors());
}

TEST_F(UdpServer, SetupFailures) {
  // A port already taken, held here for the length of the test.
  const int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  ASSERT_EQ(0, getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len));
  const std::string taken = std::to_string(ntohs(sa.sin_port));
  const std::string free = std::to_string(free_udp_port());

  const std::string shim = test_bin("libfailcall.so");
  const struct {
    const char* name;
    std::string ip, port;
    std::map<std::string, std::string> env;
    std::string message;
    int status;
  } cases[] = {
      {"socket",
       "127.0.0.1",
       free,
       {{"FAILCALL", "socket"}},
       "error: Could not create socket: Too many open files\n",
       4},
      {"port taken",
       "127.0.0.1",
       taken,
       {},
       "error: Could not bind socket: Address already in use\n",
       4},
      {"address not ours",
       "192.0.2.1",
       free,
       {},
       "error: Could not bind socket: Cannot assign requested address\n",
       4},
      {"module init", "127.0.0.1", free, {{"FAKE_INIT_STATUS", "262"}}, "", 6},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env = c.env;
    for (const auto& [name, value] : preload_env(shim)) env[name] = value;
    Server server({test_bin("axo-fakeserve-udp"), c.ip, c.port}, env);
    EXPECT_EQ(c.status, server.exit_status()) << c.name;
    EXPECT_EQ(c.message.empty() ? "" : "axo-fakeserve: " + c.message, server.errors()) << c.name;
    EXPECT_EQ("", server.log()) << c.name;
  }
  close(holder);
}

TEST_F(UdpServer, SystemAccountsOverDatagrams) {
  auto env = hosts_env();
  write_file(dir / "passwd", "alice:x:1001:1001:Alice A:/home/alice:/bin/sh\n");
  write_file(dir / "group", "staff:x:1001:\n");
  env["AXO_LOOKUP_SECRET"] = "s3";
  auto server = start(env, bin("axo-unix-udp"));
  UdpClient client;
  const std::string random = "\x01\x02\x03\x04\x05\x06\x07\x08";
  client.send(port, v2_request(random, {{1, "alice"}, {4, "s3"}}));
  EXPECT_EQ(v2_response(0, random,
                        {{8, "1001"},
                         {1, "alice"},
                         {2, "1001"},
                         {3, "1001"},
                         {4, "Alice A"},
                         {5, "/home/alice"},
                         {6, "/bin/sh"},
                         {7, "staff"}}),
            client.receive());
  client.send(port, v2_request(random, {{1, "alice"}, {4, "wrong"}}));
  EXPECT_EQ(v2_response(ERR_NO_CREDENTIAL, random, {}), client.receive());
  EXPECT_EQ("Starting.\n+ alice\n? alice\n", server->log());
}

// IPv6 on the terms of IPv4: the address with or without brackets, each datagram answered to its
// sender from the server's port, a datagram that no client sends logged and not answered.
TEST_F(UdpServer, ServesIPv6) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback address on this machine";
  for (const char* address : {"::1", "[::1]"}) {
    const uint16_t p = free_udp_port(AF_INET6);
    Server server({test_bin("axo-fakeserve-udp"), address, std::to_string(p)});
    ASSERT_TRUE(server.started()) << server.errors();
    UdpClient client(AF_INET6);
    uint16_t from = 0;
    client.send(p, v2_request("\x11", {{1, "alice"}, {3, "pw"}}));
    EXPECT_EQ(fake_success("alice", "\x11"), client.receive(30000, &from)) << address;
    EXPECT_EQ(p, from) << address;
    // A reply to the datagram of version 7 would come before bob's.
    client.send(p, bytes({7, 0, 0}));
    client.send(p, v2_request("", {{1, "bob"}, {3, "pw"}}));
    EXPECT_EQ(fake_success("bob"), client.receive()) << address;
    EXPECT_EQ("Starting.\n+ alice\n? \n+ bob\n", server.log()) << address;
  }
}

// A service manager may pass an IPv6 socket: the server takes it as it is.
TEST_F(UdpServer, ServesAPassedIPv6Socket) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback address on this machine";
  const std::string p = std::to_string(free_udp_port(AF_INET6));
  // The same address as the socket passed: a server that bound its own would fail.
  Server server({"/usr/bin/systemd-socket-activate", "--datagram", "-l", "[::1]:" + p,
                 test_bin("axo-fakeserve-udp"), "::1", p});
  ASSERT_TRUE(eventually([&] { return server.errors().find("Listening") != std::string::npos; }))
      << server.errors();
  UdpClient client(AF_INET6);
  client.send(static_cast<uint16_t>(std::stoi(p)), v2_request("\x07", {{1, "alice"}, {3, "pw"}}));
  EXPECT_EQ(fake_success("alice", "\x07"), client.receive()) << server.errors();
  ASSERT_TRUE(server.started()) << server.errors();
  EXPECT_EQ(0, server.terminate());
  EXPECT_EQ("Starting.\n+ alice\nStopping.\n", server.log());
}

}  // namespace
}  // namespace axo::test
