// Per-request cost of the long-running servers, axo-unix-local and axo-unix-udp in lookup mode,
// beside a floor measured in the same run: a minimal server with the same socket pattern that
// answers a canned response of the same size. Then a load run: four client processes, 100,000
// requests against axo-unix-local, with the server's resident memory before and after.
//
// The client side does what the client library does on the wire, written out here: a fresh
// socket per request; local: connect, write, half-close, read to the end, close; UDP: one
// datagram each way with a wait for the reply. Name resolution of the UDP client is left out.
//
// Usage: servers_bench BUILD_DIR
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmup = 1000;
constexpr int kRequests = 10000;
constexpr int kRounds = 3;
constexpr double kTarget = 1.5;

constexpr int kLoadClients = 4;
constexpr int kLoadTotal = 100000;
constexpr int kLoadFirst = 1000;
constexpr int kLoadSeconds = 120;

// Servers and floors still running, stopped on the way out of a failed run too.
std::vector<pid_t> children;
std::string temp_dir;

void stop_children() {
  for (pid_t pid : children) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  children.clear();
}

[[noreturn]] void die(const std::string& what) {
  fprintf(stderr, "servers_bench: %s: %s\n", what.c_str(), strerror(errno));
  stop_children();
  if (!temp_dir.empty()) std::filesystem::remove_all(temp_dir);
  exit(2);
}

// Protocol-2 request bytes as the client library builds them for account "root" with an empty
// lookup secret in its environment: the secret goes along as an empty item.
std::string request(const std::string& random) {
  std::string r = {2, static_cast<char>(random.size())};
  r += random;
  r += std::string("\x01\x04root\x04\x00", 8);
  r += '\0';
  return r;
}

// ---- Local transport. ----

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  return sa;
}

// One exchange; the response, empty on failure.
std::string local_exchange(const sockaddr_un& sa, const std::string& req) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  std::string response;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 &&
      write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size()) &&
      shutdown(fd, SHUT_WR) == 0) {
    char buf[512];
    size_t got = 0;
    ssize_t n;
    while (got < sizeof buf && (n = read(fd, buf + got, sizeof buf - got)) > 0)
      got += static_cast<size_t>(n);
    response.assign(buf, got);
  }
  close(fd);
  return response;
}

// The floor's server: the same accept, read to the end, write, close, without request handling.
[[noreturn]] void local_floor_server(int listener, const std::string& answer) {
  char buf[512];
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    size_t got = 0;
    ssize_t n;
    while (got < sizeof buf && (n = read(fd, buf + got, sizeof buf - got)) > 0)
      got += static_cast<size_t>(n);
    if (write(fd, answer.data(), answer.size()) < 0) {
    }
    close(fd);
  }
}

// ---- UDP transport. ----

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

uint16_t free_udp_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = loopback(0);
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    die("no free UDP port");
  close(fd);
  return ntohs(sa.sin_port);
}

std::string udp_exchange(const sockaddr_in& sa, const std::string& req) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  std::string response;
  if (sendto(fd, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) ==
      static_cast<ssize_t>(req.size())) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 2000) == 1) {
      char buf[512];
      sockaddr_in from;
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) response.assign(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return response;
}

[[noreturn]] void udp_floor_server(int fd, const std::string& answer) {
  char buf[512];
  for (;;) {
    sockaddr_in from;
    socklen_t len = sizeof from;
    if (recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) continue;
    // The reply echoes the request's random bytes, as a module's does.
    std::string reply = answer;
    memcpy(reply.data() + 2, buf + 2, static_cast<unsigned char>(buf[1]));
    sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

// ---- Processes. ----

// A server or floor process, stopped when it goes out of scope.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) { children.push_back(pid); }
  ~Child() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    std::erase(children, pid_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// Starts a module server with its log going to `log` and waits for its start-up line.
pid_t spawn_server(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& log) {
  std::vector<std::string> env_strings = {"AXO_LOOKUP_SECRET=", "PATH=/usr/bin:/bin"};
  env_strings.insert(env_strings.end(), env.begin(), env.end());
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = argv;
  for (auto& s : copy) args.push_back(s.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0)
    die("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::ifstream f(log);
    std::string line;
    if (std::getline(f, line) && line == "Starting.") return pid;
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      die("server did not start: " + argv[0]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

long vm_rss_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Microseconds per request of the best of a few rounds; -1 when any exchange failed.
double per_request_us(const std::function<bool()>& exchange) {
  for (int i = 0; i < kWarmup; ++i)
    if (!exchange()) return -1;
  double best = 1e99;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    for (int i = 0; i < kRequests; ++i)
      if (!exchange()) return -1;
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    best = std::min(best, us / kRequests);
  }
  return best;
}

// Only the real module's row is held to the target; the others show where its time goes.
void row(const char* transport, const char* who, double us, double floor_us, bool target) {
  const double ratio = us / floor_us;
  printf("%-9s %-42s %9.1f %9.1f %7.2fx %s\n", transport, who, us, floor_us, ratio,
         !target            ? ""
         : ratio <= kTarget ? "met"
                            : "MISSED");
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A server to measure: its program, what it is, and environment beyond the lookup secret.
struct Subject {
  std::string program;
  std::string label;
  std::vector<std::string> env;
};

// The server's per-request time for each subject, then the floor's, answering what the first
// subject answers.
struct Measured {
  std::vector<double> module_us;
  double floor_us = 0;
  size_t response_size = 0;
};

Measured measure_local(const std::string& bin, const std::string& dir,
                       const std::vector<Subject>& subjects) {
  const std::string req = request("");
  const sockaddr_un sa = unix_address(dir + "/module.sock");
  Measured m;
  std::string answer;
  for (const Subject& s : subjects) {
    Child server(
        spawn_server({bin + "/" + s.program, dir + "/module.sock"}, s.env, dir + "/local.log"));
    const std::string got = local_exchange(sa, req);
    if (got.size() < 3 || got[0] != 0) die(s.program + " does not answer root");
    if (answer.empty()) answer = got;
    m.module_us.push_back(per_request_us([&] { return local_exchange(sa, req) == got; }));
  }
  m.response_size = answer.size();

  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un fsa = unix_address(dir + "/floor.sock");
  if (bind(listener, reinterpret_cast<const sockaddr*>(&fsa), sizeof fsa) != 0 ||
      listen(listener, 1) != 0)
    die("floor socket");
  const pid_t pid = fork();
  if (pid == 0) local_floor_server(listener, answer);
  close(listener);
  Child floor(pid);
  m.floor_us = per_request_us([&] { return local_exchange(fsa, req) == answer; });
  return m;
}

Measured measure_udp(const std::string& bin, const std::string& dir,
                     const std::vector<Subject>& subjects) {
  const std::string random = "\x01\x02\x03\x04\x05\x06\x07\x08";  // the library's default count
  const std::string req = request(random);
  Measured m;
  std::string answer;
  for (const Subject& s : subjects) {
    const uint16_t port = free_udp_port();
    Child server(spawn_server({bin + "/" + s.program, "127.0.0.1", std::to_string(port)}, s.env,
                              dir + "/udp.log"));
    const sockaddr_in sa = loopback(port);
    const std::string got = udp_exchange(sa, req);
    if (got.size() < 3 || got[0] != 0) die(s.program + " does not answer root");
    if (answer.empty()) answer = got;
    m.module_us.push_back(per_request_us([&] { return udp_exchange(sa, req) == got; }));
  }
  m.response_size = answer.size();

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in fsa = loopback(0);
  sockaddr_in bound;
  socklen_t len = sizeof bound;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&fsa), sizeof fsa) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0)
    die("floor UDP socket");
  const pid_t pid = fork();
  if (pid == 0) udp_floor_server(fd, answer);
  close(fd);
  Child floor(pid);
  m.floor_us = per_request_us([&] { return udp_exchange(bound, req) == answer; });
  return m;
}

// Four processes share the requests; each exits with the number of its failed exchanges (capped),
// or 255 when it ran out of time.
int load_run(const std::string& bin, const std::string& dir) {
  const std::string req = request("");
  const std::string path = dir + "/load.sock";
  Child server(spawn_server({bin + "/axo-unix-local", path}, {}, dir + "/load.log"));
  const sockaddr_un sa = unix_address(path);
  const std::string answer = local_exchange(sa, req);
  if (answer.size() < 3 || answer[0] != 0) die("axo-unix-local does not answer root");

  const auto start = Clock::now();
  int failed = 0;
  for (int i = 1; i < kLoadFirst; ++i) failed += local_exchange(sa, req) != answer;
  const long rss_first = vm_rss_kb(server.pid());

  const auto deadline = start + std::chrono::seconds(kLoadSeconds);
  const int each = (kLoadTotal - kLoadFirst) / kLoadClients;
  std::vector<pid_t> clients;
  for (int c = 0; c < kLoadClients; ++c) {
    const pid_t pid = fork();
    if (pid == 0) {
      int bad = 0;
      for (int i = 0; i < each; ++i) {
        if (local_exchange(sa, req) != answer) ++bad;
        if ((i & 255) == 0 && Clock::now() > deadline) _exit(255);
      }
      _exit(std::min(bad, 254));
    }
    clients.push_back(pid);
  }
  bool timed_out = false;
  for (pid_t pid : clients) {
    int status = 0;
    waitpid(pid, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
    if (code == 255)
      timed_out = true;
    else
      failed += code;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long rss_last = vm_rss_kb(server.pid());

  printf("\nload: %d client processes, %d requests in all against axo-unix-local\n", kLoadClients,
         kLoadFirst + each * kLoadClients);
  printf("  time                  %8.2f s (bound %d s)%s\n", seconds, kLoadSeconds,
         timed_out ? "  TIMED OUT" : "");
  printf("  throughput            %8.0f requests/s\n",
         (kLoadFirst + each * kLoadClients) / seconds);
  printf("  failed requests       %8d\n", failed);
  printf("  server VmRSS          %8ld kB after the first %d, %ld kB at the end  %s\n", rss_first,
         kLoadFirst, rss_last, rss_last <= rss_first ? "met" : "MISSED");
  return failed == 0 && !timed_out && rss_last <= rss_first ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: servers_bench BUILD_DIR\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string bin = std::string(argv[1]) + "/bin";
  char pattern[] = "/tmp/axo-servers-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) die("mkdtemp");
  const std::string dir = pattern;
  temp_dir = dir;

  // Where the time goes: the system-account module as the machine's name service answers it,
  // the same module over the plain files alone, and the server with no account database.
  write_file(dir + "/passwd", read_file("/etc/passwd"));
  write_file(dir + "/group", read_file("/etc/group"));
  const std::vector<std::string> files_only = {"LD_PRELOAD=libnss_wrapper.so",
                                               "NSS_WRAPPER_PASSWD=" + dir + "/passwd",
                                               "NSS_WRAPPER_GROUP=" + dir + "/group"};
  const std::vector<Subject> local_subjects = {
      {"axo-unix-local", "axo-unix-local", {}},
      {"axo-unix-local", "  same, name service files only", files_only},
      {"axo-fakeserve-local", "  server alone (test module, no database)", {}}};
  const std::vector<Subject> udp_subjects = {
      {"axo-unix-udp", "axo-unix-udp", {}},
      {"axo-unix-udp", "  same, name service files only", files_only},
      {"axo-fakeserve-udp", "  server alone (test module, no database)", {}}};
  const Measured local = measure_local(bin, dir, local_subjects);
  const Measured udp = measure_udp(bin, dir, udp_subjects);

  printf("per request, lookup mode, account root, best of %d rounds of %d, after %d warm-up\n",
         kRounds, kRequests, kWarmup);
  printf("client: the library's socket pattern written out (fresh socket per request)\n");
  printf(
      "floor: a minimal server with the same socket pattern and a canned response of the\n"
      "same size (local %zu bytes, udp %zu bytes)\n\n",
      local.response_size, udp.response_size);
  printf("%-9s %-42s %9s %9s %8s %s\n", "transport", "server", "us/req", "floor us", "ratio",
         "target <= 1.5x");
  for (size_t i = 0; i < local_subjects.size(); ++i)
    row("local", local_subjects[i].label.c_str(), local.module_us[i], local.floor_us, i == 0);
  for (size_t i = 0; i < udp_subjects.size(); ++i)
    row("udp", udp_subjects[i].label.c_str(), udp.module_us[i], udp.floor_us, i == 0);

  const int status = load_run(bin, dir);
  std::filesystem::remove_all(dir);
  return status;
}
