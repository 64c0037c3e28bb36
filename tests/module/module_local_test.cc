// The local-socket server, end to end: raw UNIX-domain connections against the fake module and
// the system-account module.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "axo/protocol.h"
#include "tests/module/server_harness.h"

namespace axo::test {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kUsage = "axo-fakeserve: usage: axo-fakeserve-local /PATH/TO/SOCKET\n";

class LocalServer : public ::testing::Test {
 protected:
  std::unique_ptr<Server> start(std::map<std::string, std::string> env = {},
                                const std::string& program = test_bin("axo-fakeserve-local")) {
    auto server = std::make_unique<Server>(std::vector<std::string>{program, sock}, env);
    EXPECT_TRUE(server->started()) << server->errors();
    return server;
  }
  bool exists() const {
    struct stat st;
    return lstat(sock.c_str(), &st) == 0;
  }

  TempDir dir;
  const std::string sock = dir / "sock";
};

// A request of exactly 512 bytes from a client that keeps its sending side open.
std::string full_request() {
  return v2_request("", {{1, std::string(255, 'a')}, {3, "pw"}, {9, std::string(246, 'x')}});
}

int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A connection that does not wait for the server to take it: -1 when the server's queue of
// waiting connections is full.
int connect_now(const std::string& path) {
  sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Sends a whole request on a connection made before, half-closes, and reads the answer.
std::string finish_exchange(int fd, const std::string& request) {
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return "send failed";
  shutdown(fd, SHUT_WR);
  return read_all(fd, 20000);
}

// The descriptor numbers that process `pid` holds.
std::set<int> descriptors(pid_t pid) {
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.insert(std::stoi(e.path().filename()));
  return fds;
}

// The lowest descriptor number that is free in process `pid`: the one it gets next.
int lowest_free(pid_t pid) {
  const std::set<int> fds = descriptors(pid);
  int n = 0;
  while (fds.count(n) > 0) ++n;
  return n;
}

// Nanoseconds that process `pid` has spent on a processor.
uint64_t cpu_ns(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
  uint64_t ns = 0;
  f >> ns;
  return ns;
}

TEST_F(LocalServer, UsageNeedsExactlyOnePath) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"a", "b"}}) {
    Command c{{test_bin("axo-fakeserve-local")}};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    const Outcome o = run(c);
    EXPECT_EQ(1, o.status) << args.size();
    EXPECT_EQ(kUsage, o.err);
    EXPECT_EQ("", o.out);
  }
}

TEST_F(LocalServer, AnswersOneRequestPerConnectionAndLogsIt) {
  auto server = start();
  EXPECT_EQ(fake_success("alice", "", "example.com"),
            local_exchange(sock, v2_request("", {{1, "alice"}, {2, "example.com"}, {3, "pw"}})));
  EXPECT_EQ(v2_response(ERR_PERMANENT, "", {}),
            local_exchange(sock, v2_request("", {{1, "alice"}, {3, "bad"}})));
  // A client that half-closes at once sends an empty request: malformed, but answered.
  EXPECT_EQ(bytes({2, 0, 0}), local_exchange(sock, ""));
  EXPECT_EQ(fake_success("bob", "\x01\x02\x03"),
            local_exchange(sock, v2_request("\x01\x02\x03", {{1, "bob"}, {3, "pw"}})));
  const std::string v1 = std::string(
      "\x01"
      "carol\0\0pw\0\0",
      12);
  EXPECT_EQ(std::string("\0\x01"
                        "carol\0\x02"
                        "1000\0\x03"
                        "1000\0\x05/home/fake\0\0",
                        33),
            local_exchange(sock, v1));
  EXPECT_TRUE(server->running());
  EXPECT_EQ("Starting.\n+ alice@example.com\n- alice\n? \n+ bob\n+ carol\n", server->log());
}

TEST_F(LocalServer, SignalsRemoveTheSocketAndLogStopping) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto server = start();
    local_exchange(sock, v2_request("", {{1, "alice"}, {3, "pw"}}));
    kill(server->pid(), sig);
    EXPECT_EQ(0, server->exit_status()) << sig;
    EXPECT_FALSE(exists()) << sig;
    EXPECT_EQ("Starting.\n+ alice\nStopping.\n", server->log()) << sig;
    EXPECT_EQ("", server->errors()) << "the module's stop callback does not run";
  }
}

TEST_F(LocalServer, FatalStatusStopsAfterTheResponse) {
  auto server = start({{"FAKE_FATAL_ACCOUNT", "doom"}});
  EXPECT_EQ(fake_success("alice"), local_exchange(sock, v2_request("", {{1, "alice"}, {3, "pw"}})));
  EXPECT_EQ(bytes({ERR_IO, 0, 0}), local_exchange(sock, v2_request("", {{1, "doom"}})));
  EXPECT_EQ(0, server->exit_status());
  EXPECT_TRUE(exists()) << "an orderly stop leaves the socket file";
  EXPECT_EQ("Starting.\n+ alice\n? doom\n", server->log());
  EXPECT_EQ("axo-fakeserve: stopped\n", server->errors());
}

TEST_F(LocalServer, StaleSocketIsReplacedButAServedOneIsNot) {
  {
    // A server that stopped in an orderly way left its socket file: the next one takes the path.
    auto first = start({{"FAKE_FATAL_ACCOUNT", "doom"}});
    local_exchange(sock, v2_request("", {{1, "doom"}}));
    ASSERT_EQ(0, first->exit_status());
    ASSERT_TRUE(exists());
  }
  auto second = start();
  // A third one must not take the path from a server that still answers on it.
  Server third({test_bin("axo-fakeserve-local"), sock});
  EXPECT_EQ(ERR_IO, third.exit_status());
  EXPECT_EQ("axo-fakeserve: error: Could not bind socket: Address already in use\n",
            third.errors());
  EXPECT_EQ(fake_success("alice"), local_exchange(sock, v2_request("", {{1, "alice"}, {3, "pw"}})));
}

TEST_F(LocalServer, SocketThatMayNotBeProbedIsNotTakenOver) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a second server as another user";
  chmod(dir.path().c_str(), 0777);
  auto first = start({{"AXO_SOCKET_MODE", "600"}});
  // Another user may write the directory but not connect to the socket.
  Server second({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                 test_bin("axo-fakeserve-local"), sock});
  EXPECT_EQ(ERR_IO, second.exit_status());
  EXPECT_EQ("axo-fakeserve: error: Could not bind socket: Address already in use\n",
            second.errors());
  EXPECT_EQ(fake_success("alice"), local_exchange(sock, v2_request("", {{1, "alice"}, {3, "pw"}})));
}

TEST_F(LocalServer, FailedInitExitsWithItsStatus) {
  Server server({test_bin("axo-fakeserve-local"), sock}, {{"FAKE_INIT_STATUS", "6"}});
  EXPECT_EQ(6, server.exit_status());
  EXPECT_TRUE(exists());
  EXPECT_EQ("", server.log());
  EXPECT_EQ("", server.errors());
}

TEST_F(LocalServer, RequestEndsAtItsFiveHundredTwelfthByte) {
  // With a long budget, a server that waited for the end of the stream would send nothing
  // before the reading deadline below.
  auto server = start({{"AXO_LOCAL_TIMEOUT", "20000"}});
  const std::string expected = fake_success(std::string(255, 'a'));
  ASSERT_EQ(512u, full_request().size());
  EXPECT_EQ(expected, local_exchange(sock, full_request(), /*half_close=*/false));
  // Bytes after the 512th are not part of the request.
  EXPECT_EQ(expected, local_exchange(sock, full_request() + std::string(88, 'z')));
  const std::string line = "+ " + std::string(255, 'a') + "\n";
  EXPECT_EQ("Starting.\n" + line + line, server->log());
}

TEST_F(LocalServer, StalledClientsAreDroppedAndTheNextIsServed) {
  auto server = start({{"AXO_LOCAL_TIMEOUT", "200"}});
  const std::string request = v2_request("", {{1, "bob"}, {3, "pw"}});

  // One client sends nothing; the one queued behind it is served once the budget is spent.
  const int silent = local_connect(sock);
  ASSERT_GE(silent, 0);
  EXPECT_EQ(fake_success("bob"), local_exchange(sock, request));
  EXPECT_EQ("", read_all(silent));
  close(silent);

  // One client sends a byte every 20 ms and never ends its request: the waits of a phase share
  // one budget, so it is dropped long before its two seconds of trickling are over.
  const int trickler = local_connect(sock);
  ASSERT_GE(trickler, 0);
  std::atomic<bool> done = false;
  std::thread trickle([&] {
    const std::string partial = request.substr(0, request.size() - 1);
    for (int i = 0; i < 100 && !done; ++i) {
      if (send(trickler, &partial[i % partial.size()], 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto start_time = Clock::now();
  EXPECT_EQ("", read_all(trickler, 5000));
  EXPECT_LT(ms_since(start_time), 1500);
  done = true;
  trickle.join();
  close(trickler);

  EXPECT_EQ(fake_success("bob"), local_exchange(sock, request));
  EXPECT_EQ("Starting.\n+ bob\n+ bob\n", server->log()) << "dropped clients are not logged";
}

TEST_F(LocalServer, SilentClientsHoldUpNoLogin) {
  // Many more silent clients than processes, each with a budget far longer than the test.
  for (const char* workers : {"1", "2"}) {
    auto server = start({{"AXO_LOCAL_TIMEOUT", "60000"}, {"AXO_WORKERS", workers}});
    std::vector<int> silent;
    for (int i = 0; i < 12; ++i) {
      const int fd = connect_now(sock);
      ASSERT_GE(fd, 0) << "connection " << i << " refused, " << workers << " worker(s)";
      silent.push_back(fd);
    }
    const int login = local_connect(sock);
    ASSERT_GE(login, 0);
    EXPECT_EQ(fake_success("bob"), finish_exchange(login, v2_request("", {{1, "bob"}, {3, "pw"}})))
        << workers << " worker(s)";
    close(login);
    // The silent ones were held open all along: each is answered when it speaks at last.
    for (int fd : silent) {
      EXPECT_EQ(fake_success("alice"),
                finish_exchange(fd, v2_request("", {{1, "alice"}, {3, "pw"}})))
          << workers << " worker(s)";
      close(fd);
    }
    std::string expected = "Starting.\n+ bob\n";
    for (size_t i = 0; i < silent.size(); ++i) expected += "+ alice\n";
    EXPECT_EQ(expected, server->log()) << workers << " worker(s)";
  }
}

TEST_F(LocalServer, OutOfDescriptorsPausesAcceptingAndKeepsServing) {
  if (geteuid() != 0)
    GTEST_SKIP() << "reading the descriptors of a server that forbids dumps needs root";
  auto server = start({{"AXO_LOCAL_TIMEOUT", "60000"}});
  const pid_t pid = server->pid();
  // One connection taken while there is room; then the server may open no more descriptors.
  const size_t before = descriptors(pid).size();
  const int held = local_connect(sock);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(eventually([&] { return descriptors(pid).size() == before + 1; }));
  const rlim_t next = static_cast<rlim_t>(lowest_free(pid));
  const rlimit low = {next, next};
  ASSERT_EQ(0, prlimit(pid, RLIMIT_NOFILE, &low, nullptr));
  const int waiting = connect_now(sock);
  ASSERT_GE(waiting, 0);
  const std::string message =
      "axo-fakeserve: error: Could not accept a connection; pausing before the next try: Too "
      "many open files\n";
  ASSERT_TRUE(eventually([&] { return server->errors() == message; })) << server->errors();

  // Pausing, not retrying at once: a second of the episode takes next to no processor time.
  const uint64_t start_ns = cpu_ns(pid);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(cpu_ns(pid) - start_ns, 50'000'000u);

  // The connection it has is served meanwhile; its descriptor, once free, takes the waiting one.
  EXPECT_EQ(fake_success("bob"), finish_exchange(held, v2_request("", {{1, "bob"}, {3, "pw"}})));
  EXPECT_EQ(fake_success("carol"),
            finish_exchange(waiting, v2_request("", {{1, "carol"}, {3, "pw"}})));
  close(held);
  close(waiting);
  EXPECT_EQ(message, server->errors()) << "one message for the episode";
  EXPECT_EQ("Starting.\n+ bob\n+ carol\n", server->log());
}

TEST_F(LocalServer, UsedUpBudgetDoesNotBlock) {
  // The server is held up (stopped) past the whole budget while it waits; when it goes on, the
  // byte that came meanwhile is read, and the next wait, with nothing left of the budget, must
  // only look and end the connection instead of waiting without limit.
  auto server = start({{"AXO_LOCAL_TIMEOUT", "200"}});
  const int fd = local_connect(sock);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(1, send(fd, "\x02", 1, MSG_NOSIGNAL));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill(server->pid(), SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(1, send(fd, "\x00", 1, MSG_NOSIGNAL));
  kill(server->pid(), SIGCONT);
  EXPECT_EQ("", read_all(fd, 3000));
  close(fd);
  EXPECT_EQ(fake_success("bob"), local_exchange(sock, v2_request("", {{1, "bob"}, {3, "pw"}})));
  EXPECT_EQ("Starting.\n+ bob\n", server->log());
}

TEST_F(LocalServer, TimeoutComesFromTheEnvironment) {
  const struct {
    const char* value;
    int64_t at_least, below;
  } cases[] = {{"250", 240, 900},
               {"0", 990, 5000},
               {"10s", 990, 5000},
               {"-5", 990, 5000}};  // not wrapped around to a huge or negative budget
  for (const auto& c : cases) {
    auto server = start({{"AXO_LOCAL_TIMEOUT", c.value}});
    // Timed from before the connection: the server's budget starts when it takes it, which may
    // be before this thread runs again after connecting.
    const auto start_time = Clock::now();
    const int fd = local_connect(sock);
    ASSERT_GE(fd, 0);
    EXPECT_EQ("", read_all(fd, 10000));
    const int64_t took = ms_since(start_time);
    close(fd);
    EXPECT_GE(took, c.at_least) << c.value;
    EXPECT_LT(took, c.below) << c.value;
  }
}

TEST_F(LocalServer, SocketModeComesFromTheEnvironment) {
  const struct {
    const char* value;  // null: unset
    mode_t mode;
  } cases[] = {{nullptr, 0777}, {"660", 0660}, {"640abc", 0640}};
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    if (c.value != nullptr) env["AXO_SOCKET_MODE"] = c.value;
    auto server = start(env);
    struct stat st;
    ASSERT_EQ(0, lstat(sock.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(c.mode, st.st_mode & 07777) << (c.value ? c.value : "unset");
  }
}

TEST_F(LocalServer, SocketOwnerAndGroupComeFromTheEnvironment) {
  if (geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  write_file(dir / "passwd", "sockowner:x:4321:4322::/:/bin/false\n");
  write_file(dir / "group", "ownergroup:x:4322:\nsockgroup:x:4400:\n");
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  const struct {
    const char *owner, *group;  // null: unset
    uid_t want_uid;
    gid_t want_gid;
  } cases[] = {{"1234", nullptr, 1234, gid},
               {"sockowner", nullptr, 4321, 4322},
               {"sockowner", "sockgroup", 4321, 4400},
               {nullptr, "4500", uid, 4500},
               {"", nullptr, 0, gid},
               // The largest ids there are.
               {"4294967294", "4294967294", 4294967294u, 4294967294u}};
  for (const auto& c : cases) {
    auto env = nss_env(dir / "passwd", dir / "group");
    if (c.owner != nullptr) env["AXO_SOCKET_OWNER"] = c.owner;
    if (c.group != nullptr) env["AXO_SOCKET_GROUP"] = c.group;
    auto server = start(env);
    struct stat st;
    ASSERT_EQ(0, lstat(sock.c_str(), &st));
    EXPECT_EQ(c.want_uid, st.st_uid)
        << (c.owner ? c.owner : "-") << " " << (c.group ? c.group : "-");
    EXPECT_EQ(c.want_gid, st.st_gid)
        << (c.owner ? c.owner : "-") << " " << (c.group ? c.group : "-");
  }
}

TEST_F(LocalServer, SetupFailuresAreReported) {
  write_file(dir / "passwd", "someone:x:4321:4322::/:/bin/false\n");
  write_file(dir / "group", "somegroup:x:4322:\n");
  const std::string shim = test_bin("libfailcall.so");
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::string path;
    std::string message;
  } cases[] = {
      {"unknown owner", {{"AXO_SOCKET_OWNER", "nosuchuser"}}, sock, "getpwnam failed: "},
      {"unknown group", {{"AXO_SOCKET_GROUP", "nosuchgroup"}}, sock, "getgrnam failed: "},
      // Numbers that no id can be are refused, never cut to 32 bits (999, or root).
      {"owner \"no change\"", {{"AXO_SOCKET_OWNER", "4294967295"}}, sock, "getpwnam failed: "},
      {"owner wraps to 999", {{"AXO_SOCKET_OWNER", "4294968295"}}, sock, "getpwnam failed: "},
      {"owner wraps to root", {{"AXO_SOCKET_OWNER", "4294967296"}}, sock, "getpwnam failed: "},
      {"owner negative", {{"AXO_SOCKET_OWNER", "-1"}}, sock, "getpwnam failed: "},
      {"owner past 64 bits",
       {{"AXO_SOCKET_OWNER", "99999999999999999999999"}},
       sock,
       "getpwnam failed: "},
      {"group \"no change\"", {{"AXO_SOCKET_GROUP", "4294967295"}}, sock, "getgrnam failed: "},
      {"group wraps to root", {{"AXO_SOCKET_GROUP", "4294967296"}}, sock, "getgrnam failed: "},
      {"socket", {{"FAILCALL", "socket"}}, sock, "Could not create socket: Too many open files"},
      {"bind", {}, dir / "missing/sock", "Could not bind socket: No such file or directory"},
      {"chmod",
       {{"FAILCALL", "chmod"}},
       sock,
       "Could not change socket permission: Permission denied"},
      {"chown",
       {{"FAILCALL", "chown"}},
       sock,
       "Could not change socket ownership: Permission denied"},
      {"listen", {{"FAILCALL", "listen"}}, sock, "Could not listen on socket: Permission denied"},
  };
  for (const auto& c : cases) {
    auto env = nss_env(dir / "passwd", dir / "group");
    env["LD_PRELOAD"] += " " + shim;
    for (const auto& [name, value] : c.env) env[name] = value;
    // Started as a server, so that a set-up that wrongly succeeds cannot hang the test.
    Server server({test_bin("axo-fakeserve-local"), c.path}, env);
    EXPECT_EQ(4, server.exit_status()) << c.name;
    EXPECT_EQ(0u, server.errors().find("axo-fakeserve: error: " + c.message))
        << c.name << ": " << server.errors();
    EXPECT_EQ("", server.log()) << c.name;
    unlink(sock.c_str());
  }
}

TEST_F(LocalServer, SystemAccountsOverTheSocket) {
  write_file(dir / "passwd", "alice:x:1001:1001:Alice A,room 1:/home/alice:/bin/sh\n");
  write_file(dir / "group", "staff:x:1001:\nmail:x:8:alice\n");
  auto env = nss_env(dir / "passwd", dir / "group");
  env["AXO_LOOKUP_SECRET"] = "";
  auto server = start(env, bin("axo-unix-local"));
  EXPECT_EQ(v2_response(0, "",
                        {{8, "1001"},
                         {8, "8"},
                         {1, "alice"},
                         {2, "1001"},
                         {3, "1001"},
                         {4, "Alice A"},
                         {5, "/home/alice"},
                         {6, "/bin/sh"},
                         {7, "staff"}}),
            local_exchange(sock, v2_request("", {{1, "Alice"}, {4, ""}})));
  EXPECT_EQ(bytes({ERR_PERMANENT, 0, 0}), local_exchange(sock, v2_request("", {{1, "bob"}})));
  EXPECT_EQ("Starting.\nlookup mode without a secret: passwords are not checked\n+ Alice\n- bob\n",
            server->log());
}

}  // namespace
}  // namespace axo::test
