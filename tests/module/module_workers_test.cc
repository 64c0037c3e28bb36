// Worker processes (AXO_WORKERS) and socket activation of the long-running servers, end to end:
// the fake module marks its starts and holds chosen requests, so the tests see which processes
// serve and that they serve at once.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "axo/protocol.h"
#include "tests/module/server_harness.h"

namespace axo::test {
namespace {

const std::string kWorkersMessage =
    "axo-fakeserve: error: AXO_WORKERS must be a number from 1 to 256\n";

// The processes that `pid` started and has not reaped.
std::vector<pid_t> children(pid_t pid) {
  const std::string p = std::to_string(pid);
  std::ifstream f("/proc/" + p + "/task/" + p + "/children");
  std::vector<pid_t> list;
  for (pid_t child; f >> child;) list.push_back(child);
  return list;
}

size_t count_files(const std::string& dir, const std::string& prefix) {
  size_t n = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (const dirent* e = readdir(d)) n += std::string(e->d_name).rfind(prefix, 0) == 0;
  closedir(d);
  return n;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

const std::string kAlice = v2_request("", {{1, "alice"}, {3, "pw"}});
const std::string kHold = v2_request("", {{1, "hold"}, {3, "pw"}});

class Workers : public ::testing::Test {
 protected:
  Workers() { mkdir(marks.c_str(), 0755); }

  std::unique_ptr<Server> start_local(std::map<std::string, std::string> env) {
    env["FAKE_DIR"] = marks;
    auto server = std::make_unique<Server>(
        std::vector<std::string>{test_bin("axo-fakeserve-local"), sock}, env);
    EXPECT_TRUE(server->started()) << server->errors();
    return server;
  }
  std::unique_ptr<Server> start_udp(std::map<std::string, std::string> env) {
    env["FAKE_DIR"] = marks;
    port = free_udp_port();
    auto server = std::make_unique<Server>(
        std::vector<std::string>{test_bin("axo-fakeserve-udp"), "127.0.0.1", std::to_string(port)},
        env);
    EXPECT_TRUE(server->started()) << server->errors();
    return server;
  }
  size_t starts() const { return count_files(marks, "init."); }
  size_t held() const { return count_files(marks, "held."); }
  void release() const { write_file(marks + "/release", ""); }

  TempDir dir;
  const std::string sock = dir / "sock";
  const std::string marks = dir / "marks";
  uint16_t port = 0;
};

TEST_F(Workers, TwoLocalWorkersServeTwoSlowRequestsAtOnce) {
  auto server = start_local({{"AXO_WORKERS", "2"}});
  std::string first, second;
  std::thread a([&] { first = local_exchange(sock, kHold); });
  std::thread b([&] { second = local_exchange(sock, kHold); });
  // A single process would hold the first request and leave the second waiting.
  EXPECT_TRUE(eventually([&] { return held() == 2; })) << "requests held " << held();
  release();
  a.join();
  b.join();
  EXPECT_EQ(fake_success("hold"), first);
  EXPECT_EQ(fake_success("hold"), second);
  EXPECT_EQ("Starting.\n+ hold\n+ hold\n", server->log());
}

TEST_F(Workers, RequestThatComesLateIsNotStuckBehindASlowOne) {
  // One worker holds a connection whose request has not come yet; the next connection, a slow
  // request, must go to the free worker. Taken by the first, it would hold that worker, and the
  // late request would wait behind it while the other worker sat idle. The budget is long, so
  // that the connection that waits for its request is never dropped on a slow machine.
  auto server = start_local({{"AXO_WORKERS", "2"}, {"AXO_LOCAL_TIMEOUT", "20000"}});
  for (int round = 0; round < 6; ++round) {
    const int late = local_connect(sock);
    ASSERT_GE(late, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string slow_answer;
    std::thread slow([&] { slow_answer = local_exchange(sock, kHold); });
    EXPECT_TRUE(eventually([&] { return held() == 1; }));
    ASSERT_EQ(static_cast<ssize_t>(kHold.size()), send(late, kHold.data(), kHold.size(), 0));
    shutdown(late, SHUT_WR);
    EXPECT_TRUE(eventually([&] { return held() == 2; })) << "round " << round;
    release();
    slow.join();
    EXPECT_EQ(fake_success("hold"), slow_answer);
    EXPECT_EQ(fake_success("hold"), read_all(late));
    close(late);
    for (const char* name : {"release", "held"}) {
      DIR* d = opendir(marks.c_str());
      while (const dirent* e = readdir(d))
        if (std::string(e->d_name).rfind(name, 0) == 0) unlink((marks + "/" + e->d_name).c_str());
      closedir(d);
    }
  }
}

TEST_F(Workers, TwoUdpWorkersServeTwoSlowRequestsAtOnce) {
  auto server = start_udp({{"AXO_WORKERS", "2"}});
  UdpClient a, b;
  a.send(port, v2_request("\x01", {{1, "hold"}, {3, "pw"}}));
  b.send(port, v2_request("\x02", {{1, "hold"}, {3, "pw"}}));
  EXPECT_TRUE(eventually([&] { return held() == 2; })) << "requests held " << held();
  release();
  EXPECT_EQ(fake_success("hold", "\x01"), a.receive());
  EXPECT_EQ(fake_success("hold", "\x02"), b.receive());
  EXPECT_EQ("Starting.\n+ hold\n+ hold\n", server->log());
}

TEST_F(Workers, EndedWorkerIsReplaced) {
  auto server = start_local({{"AXO_WORKERS", "2"}, {"FAKE_FATAL_ACCOUNT", "doom"}});
  const std::vector<pid_t> first = children(server->pid());
  ASSERT_EQ(2u, first.size());
  EXPECT_EQ(2u, starts());

  // A worker killed outright: logged, and another takes its place.
  kill(first[0], SIGKILL);
  ASSERT_TRUE(eventually([&] { return starts() == 3 && children(server->pid()).size() == 2; }));
  const std::vector<pid_t> now = children(server->pid());
  EXPECT_EQ(now.end(), std::find(now.begin(), now.end(), first[0]));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(fake_success("alice"), local_exchange(sock, kAlice)) << i;
  EXPECT_NE(std::string::npos,
            server->errors().find("axo-fakeserve: worker " + std::to_string(first[0]) +
                                  " killed by signal 9; starting another\n"))
      << server->errors();

  // A worker that stops after a fatal status answers first, then is replaced.
  EXPECT_EQ(bytes({ERR_IO, 0, 0}), local_exchange(sock, v2_request("", {{1, "doom"}})));
  ASSERT_TRUE(eventually([&] { return starts() == 4; }));
  EXPECT_NE(std::string::npos, server->errors().find("axo-fakeserve: stopped\n"));
  EXPECT_NE(std::string::npos, server->errors().find(" ended with status 0; starting another\n"));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(fake_success("alice"), local_exchange(sock, kAlice)) << i;
  EXPECT_TRUE(server->running());
  EXPECT_EQ(2u, children(server->pid()).size());
  const std::string log = server->log();
  EXPECT_EQ(0u, log.find("Starting.\n")) << log;
  EXPECT_EQ(std::string::npos, log.find("Starting.", 1)) << "one start-up line: " << log;
}

TEST_F(Workers, SignalsStopEveryWorker) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto server = start_local({{"AXO_WORKERS", "3"}});
    const std::vector<pid_t> workers = children(server->pid());
    ASSERT_EQ(3u, workers.size());
    EXPECT_EQ(fake_success("alice"), local_exchange(sock, kAlice));
    kill(server->pid(), sig);
    EXPECT_EQ(0, server->exit_status()) << sig;
    EXPECT_FALSE(exists(sock)) << sig;
    EXPECT_EQ("Starting.\n+ alice\nStopping.\n", server->log()) << sig;
    EXPECT_EQ("", server->errors()) << sig;
    for (pid_t pid : workers) EXPECT_NE(0, kill(pid, 0)) << "worker " << pid << " still there";
  }
}

TEST_F(Workers, SighupIsPassedOnAndEndsNoWorker) {
  // Without a cache the workers ignore it; with one they empty it.
  for (const std::string ttl : {"", "3600"}) {
    std::map<std::string, std::string> env = {{"AXO_WORKERS", "2"}};
    if (!ttl.empty()) env["AXO_CACHE_TTL"] = ttl;
    auto server = start_local(env);
    const std::vector<pid_t> workers = children(server->pid());
    ASSERT_EQ(2u, workers.size());
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(0, kill(server->pid(), SIGHUP));
      EXPECT_EQ(fake_success("alice"), local_exchange(sock, kAlice)) << ttl;
    }
    // Time for the parent to pass the last one on; a worker that it ended would be replaced.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(workers, children(server->pid())) << ttl;
    EXPECT_EQ("", server->errors()) << ttl;
    EXPECT_EQ(0, server->terminate());
  }
}

TEST_F(Workers, CountComesFromTheEnvironment) {
  const struct {
    const char* value;  // null: unset
    size_t children;    // worker processes under the server; 0: the server serves itself
  } cases[] = {{nullptr, 0}, {"1", 0}, {"4", 4}};
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    if (c.value != nullptr) env["AXO_WORKERS"] = c.value;
    auto server = start_local(env);
    EXPECT_EQ(c.children, children(server->pid()).size()) << (c.value ? c.value : "unset");
    EXPECT_EQ(fake_success("alice"), local_exchange(sock, kAlice));
    EXPECT_EQ(0, server->terminate());
  }
  for (const char* value : {"0", "257", "abc", "", "2x", "-1", " 2"}) {
    for (const std::string program : {"axo-fakeserve-local", "axo-fakeserve-udp"}) {
      std::vector<std::string> argv = {test_bin(program), sock};
      if (program == "axo-fakeserve-udp") argv = {test_bin(program), "127.0.0.1", "5353"};
      Server server(argv, {{"AXO_WORKERS", value}});
      EXPECT_EQ(1, server.exit_status()) << program << " '" << value << "'";
      EXPECT_EQ(kWorkersMessage, server.errors()) << program << " '" << value << "'";
      EXPECT_EQ("", server.log());
      EXPECT_FALSE(exists(sock)) << "nothing is set up before the usage error";
    }
  }
}

TEST_F(Workers, FailedStartOfAWorkerStopsTheServer) {
  Server server({test_bin("axo-fakeserve-local"), sock},
                {{"AXO_WORKERS", "3"}, {"FAKE_INIT_STATUS", "6"}});
  EXPECT_EQ(6, server.exit_status());
  EXPECT_EQ("", server.log());
  EXPECT_TRUE(exists(sock)) << "as a single server, it leaves the socket file";
}

TEST_F(Workers, ComparisonProgramPerWorker) {
  write_file(dir / "passwd", "carol:secret:1000:1000:Carol:/home/carol:/bin/sh\n");
  const std::string status = dir / "pwcmp-status";
  Server server({bin("axo-pwfile-local"), sock}, {{"AXO_WORKERS", "2"},
                                                  {"AXO_PWFILE_PATH", dir / "passwd"},
                                                  {"AXO_PWFILE_PWCMP", test_bin("fake-pwcmp")},
                                                  {"AXO_FAKE_PWCMP_ANSWER", "0"},
                                                  {"AXO_FAKE_PWCMP_STATUS", status}});
  ASSERT_TRUE(server.started()) << server.errors();
  const auto programs = [&] {
    const std::string text = read_file(status);
    size_t n = 0;
    for (size_t at = text.find("fds "); at != std::string::npos; at = text.find("fds ", at + 1))
      ++n;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return programs() == 2; })) << read_file(status);
  const std::string request = v2_request("", {{1, "carol"}, {3, "anything"}});
  for (int i = 0; i < 6; ++i) EXPECT_EQ(0, local_exchange(sock, request)[0]) << i;
  // A replacement starts one of its own.
  kill(children(server.pid())[0], SIGKILL);
  EXPECT_TRUE(eventually([&] { return programs() == 3; })) << read_file(status);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(0, local_exchange(sock, request)[0]) << i;
}

// Started by systemd-socket-activate, which creates the socket, waits for the first client and
// then runs the server with the socket as descriptor 3.
class Activation : public Workers {
 protected:
  std::vector<std::string> activate(const std::vector<std::string>& options,
                                    const std::string& workers) {
    std::vector<std::string> argv = {"/usr/bin/systemd-socket-activate"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("-E");
    argv.push_back("FAKE_DIR=" + marks);
    if (!workers.empty()) {
      argv.push_back("-E");
      argv.push_back("AXO_WORKERS=" + workers);
    }
    return argv;
  }
};

TEST_F(Activation, LocalServerServesThePassedSocket) {
  for (const std::string workers : {"", "2"}) {
    std::vector<std::string> argv = activate({"-l", sock}, workers);
    // The same path as the socket passed: a server that made its own would find it taken.
    argv.insert(argv.end(), {test_bin("axo-fakeserve-local"), sock});
    Server server(argv);
    // The file is there from the bind; the service manager says when the socket listens.
    ASSERT_TRUE(eventually([&] { return server.errors().find("Listening") != std::string::npos; }))
        << server.errors();
    // The service manager starts the server at the first connection, so this exchange waits
    // for the server's whole start.
    EXPECT_EQ(fake_success("alice"), local_exchange(sock, kAlice)) << workers;
    ASSERT_TRUE(server.started()) << server.errors();
    EXPECT_EQ(fake_success("bob"), local_exchange(sock, v2_request("", {{1, "bob"}, {3, "pw"}})));
    EXPECT_EQ(workers.empty() ? 0u : 2u, children(server.pid()).size());
    EXPECT_EQ(0, server.terminate());
    EXPECT_EQ("Starting.\n+ alice\n+ bob\nStopping.\n", server.log()) << workers;
    EXPECT_TRUE(exists(sock)) << "the passed socket's file is the service manager's";
    unlink(sock.c_str());
  }
}

TEST_F(Activation, UdpServerServesThePassedSocket) {
  for (const std::string workers : {"", "2"}) {
    port = free_udp_port();
    const std::string p = std::to_string(port);
    std::vector<std::string> argv = activate({"--datagram", "-l", "127.0.0.1:" + p}, workers);
    // The same address: a server that bound its own socket would fail.
    argv.insert(argv.end(), {test_bin("axo-fakeserve-udp"), "127.0.0.1", p});
    Server server(argv);
    ASSERT_TRUE(eventually([&] { return server.errors().find("Listening") != std::string::npos; }))
        << server.errors();
    UdpClient client;
    client.send(port, v2_request("\x07", {{1, "alice"}, {3, "pw"}}));
    EXPECT_EQ(fake_success("alice", "\x07"), client.receive()) << workers << server.errors();
    ASSERT_TRUE(server.started()) << server.errors();
    EXPECT_EQ(workers.empty() ? 0u : 2u, children(server.pid()).size());
    EXPECT_EQ(0, server.terminate());
    EXPECT_EQ("Starting.\n+ alice\nStopping.\n", server.log()) << workers;
  }
}

TEST_F(Activation, UnusablePassedSocketIsRefused) {
  // LISTEN_PID names the process itself: the shell keeps its process id through exec.
  const std::string shell = "LISTEN_PID=$$ LISTEN_FDS=$0 exec \"$@\" 3<" + sock;
  const struct {
    const char* count;
    std::vector<std::string> server;
    std::string message;
  } cases[] = {
      {"1",
       {test_bin("axo-fakeserve-local"), sock},
       "descriptor 3 is not a listening UNIX-domain stream socket"},
      {"1",
       {test_bin("axo-fakeserve-udp"), "127.0.0.1", "5353"},
       "descriptor 3 is not an IPv4 or IPv6 datagram socket"},
      {"2",
       {test_bin("axo-fakeserve-local"), sock},
       "exactly one socket must be passed (LISTEN_FDS=1)"},
  };
  write_file(sock, "");  // what descriptor 3 is opened on: no socket
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"/bin/sh", "-c", shell, c.count};
    argv.insert(argv.end(), c.server.begin(), c.server.end());
    Server server(argv);
    EXPECT_EQ(ERR_IO, server.exit_status()) << c.message;
    EXPECT_EQ("axo-fakeserve: error: socket activation: " + c.message + "\n", server.errors());
    EXPECT_EQ("", server.log());
  }
}

}  // namespace
}  // namespace axo::test
