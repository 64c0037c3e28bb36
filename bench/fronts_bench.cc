// The auth sockets against the bare client call they make.
//
// 1. Own cost: one SMTP-AUTH-sized exchange (AUTH PLAIN, a plain password) through each socket to
//    axo-pwfile-local, beside a bare axo_client_authenticate of the same credentials to the same
//    server: axo-authd on a connection kept open (as Postfix keeps it) and on a fresh connection
//    per exchange (as Exim connects), axo-saslauthd (one connection per request, as its protocol
//    has it). The subjects take turns exchange by exchange, so that load on the machine falls on
//    all alike; median of each. Target: each at most 1.25 times the bare call. Beside it, the
//    processor time the front process itself spends on an exchange (its user and system time
//    over 3000 exchanges, from /proc), which the machine's load does not blur: the rest of the
//    difference is the second hop's wake-ups, the client's and the front's.
// 2. Workers: axo-pwfile-local hashing yescrypt with 4 workers behind each front, the front with
//    AXO_WORKERS 1 and 4, eight client processes exchanging for a fixed time; the two settings take
//    turns round after round, each keeps its best. Target: 4 workers at least 1.7 times one.
//    Linux shares the processor between sessions before it shares it between their processes
//    (scheduler autogroups), so on a machine that other sessions keep busy the servers never get
//    more than their session's part. With AXO_BENCH_AUTOGROUP_NICE set, the module and the fronts
//    run in sessions of their own with that nice value for their group, as in serving_bench.
//
// Usage: fronts_bench BUILD
#include <fcntl.h>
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
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "axo/client.h"
#include "bench/bench_support.h"

extern "C" {
const char program[] = "fronts_bench";
}

namespace {

using namespace axo::bench;

constexpr double kCostTarget = 1.25;
constexpr double kScalingTarget = 1.7;
constexpr char kPassword[] = "s3cret";
// "\0alice\0s3cret" in base64.
constexpr char kPlainAlice[] = "AGFsaWNlAHMzY3JldA==";

// A server that logs on standard error (the fronts): started with exactly `env`, and waited for
// until its socket takes connections.
pid_t spawn_front(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& log, const std::string& socket) {
  std::vector<std::string> env_strings = env, copy = argv;
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : copy) args.push_back(s.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0)
    die("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  const sockaddr_un address = unix_address(socket);
  for (int i = 0; i < 1000; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool up = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (up) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  die("server did not start: " + argv[0]);
}

// The command line of a server of part 2: in a session of its own with AXO_BENCH_AUTOGROUP_NICE
// as its group's nice value, when that is set.
std::vector<std::string> hashing_server(const std::vector<std::string>& argv) {
  const char* nice = getenv("AXO_BENCH_AUTOGROUP_NICE");
  if (nice == nullptr) return argv;
  std::vector<std::string> wrapped = {
      "/usr/bin/setsid", "/bin/sh", "-c",
      "echo " + std::string(nice) + " > /proc/self/autogroup && exec \"$0\" \"$1\""};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

int connect_to(const sockaddr_un& address) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until `buffer` ends with `end` (or holds it, for a line protocol); false on end of stream.
bool read_until(int fd, std::string* buffer, const std::string& end) {
  char chunk[4096];
  while (buffer->find(end) == std::string::npos) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer->append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// One connection to axo-authd, its greeting read and the client's version sent.
class AuthdConnection {
 public:
  explicit AuthdConnection(const sockaddr_un& address) : fd_(connect_to(address)) {
    std::string greeting;
    ok_ = fd_ >= 0 && read_until(fd_, &greeting, "DONE\n") &&
          send_all(fd_, "VERSION\t1\t0\nCPID\t1\n");
  }
  ~AuthdConnection() {
    if (fd_ >= 0) close(fd_);
  }
  AuthdConnection(const AuthdConnection&) = delete;
  AuthdConnection& operator=(const AuthdConnection&) = delete;

  // One AUTH PLAIN with its initial response; true when the answer is OK.
  bool plain() {
    const std::string id = std::to_string(++id_);
    std::string reply;
    return ok_ &&
           send_all(fd_, "AUTH\t" + id + "\tPLAIN\tservice=smtp\tresp=" + kPlainAlice + "\n") &&
           read_until(fd_, &reply, "\n") && reply.rfind("OK\t" + id + "\t", 0) == 0;
  }

 private:
  int fd_;
  bool ok_ = false;
  unsigned id_ = 0;
};

std::string counted(const std::string& s) {
  return std::string(1, static_cast<char>(s.size() >> 8)) +
         std::string(1, static_cast<char>(s.size() & 0xFF)) + s;
}

bool saslauthd_exchange(const sockaddr_un& address, const std::string& request) {
  const int fd = connect_to(address);
  if (fd < 0) return false;
  std::string reply;
  const bool ok = send_all(fd, request) && read_until(fd, &reply, "OK") && reply == counted("OK");
  close(fd);
  return ok;
}

// User and system time of process `pid` so far, in microseconds.
double cpu_us(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the command (which may hold spaces) start after its ")".
  const size_t at = stat.rfind(')');
  if (at == std::string::npos) die("cannot read /proc/PID/stat");
  std::vector<std::string> fields;
  size_t pos = at + 2;
  while (pos < stat.size()) {
    const size_t space = stat.find(' ', pos);
    fields.push_back(stat.substr(pos, space - pos));
    if (space == std::string::npos) break;
    pos = space + 1;
  }
  // utime and stime are the 14th and 15th fields of the line, the 12th and 13th after ")".
  const double ticks =
      strtod(fields.at(11).c_str(), nullptr) + strtod(fields.at(12).c_str(), nullptr);
  return ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Subject {
  const char* label;
  std::function<bool()> exchange;
  std::vector<double> times = {};
};

void own_cost(const std::string& bin, const std::string& dir) {
  write_file(dir + "/passwd", "alice:s3cret:1000:1000:Alice:/home/alice:/bin/sh\n");
  const std::string module_sock = dir + "/pwfile.sock";
  Child module(spawn_server({bin + "/axo-pwfile-local", module_sock},
                            {"AXO_PWFILE_PATH=" + dir + "/passwd", "PATH=/usr/bin:/bin"},
                            dir + "/pwfile.log"));
  const std::string modules = "axo-local:" + module_sock;
  const std::string authd_sock = dir + "/authd.sock", sasl_sock = dir + "/mux";
  Child authd(spawn_front({bin + "/axo-authd", authd_sock}, {"AXO_SASL_PLAIN=" + modules},
                          dir + "/authd.log", authd_sock));
  Child saslauthd(spawn_front({bin + "/axo-saslauthd", sasl_sock}, {"AXO_MODULES=" + modules},
                              dir + "/saslauthd.log", sasl_sock));

  axo_credential items[3] = {{CRED_ACCOUNT, {}}, {CRED_DOMAIN, {}}, {CRED_PASSWORD, {}}};
  if (!str_copys(&items[0].value, "alice") || !str_copys(&items[1].value, "") ||
      !str_copys(&items[2].value, kPassword))
    die("memory");
  const sockaddr_un authd_address = unix_address(authd_sock);
  const sockaddr_un sasl_address = unix_address(sasl_sock);
  AuthdConnection kept(authd_address);
  const std::string request = counted("alice") + counted(kPassword) + counted("smtp") + counted("");
  std::vector<Subject> subjects = {
      {"axo_client_authenticate (floor)",
       [&] { return axo_client_authenticate(modules.c_str(), 3, items) == 0; }},
      {"axo-authd, connection kept", [&] { return kept.plain(); }},
      {"axo-authd, connection per exchange",
       [&] { return AuthdConnection(authd_address).plain(); }},
      {"axo-saslauthd", [&] { return saslauthd_exchange(sasl_address, request); }},
  };
  constexpr int kWarmup = 300, kSamples = 4000;
  for (Subject& s : subjects)
    for (int i = 0; i < kWarmup; ++i)
      if (!s.exchange()) die(std::string("warm-up exchange failed: ") + s.label);
  for (int i = 0; i < kSamples; ++i)
    for (Subject& s : subjects) {
      const auto start = Clock::now();
      if (!s.exchange()) die(std::string("exchange failed: ") + s.label);
      s.times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  printf(
      "1. Own cost: AUTH PLAIN (a plain password) through each socket to axo-pwfile-local, beside\n"
      "   the bare client call to the same server; median of %d exchanges each, the subjects\n"
      "   taking turns (target <= %.2fx the floor)\n\n",
      kSamples, kCostTarget);
  const double floor_us = median(subjects[0].times);
  printf("   %-36s %10s %8s\n", "", "us", "vs floor");
  printf("   %-36s %10.1f\n", subjects[0].label, floor_us);
  for (size_t k = 1; k < subjects.size(); ++k) {
    const double us = median(subjects[k].times);
    printf("   %-36s %10.1f %7.2fx %s\n", subjects[k].label, us, us / floor_us,
           us / floor_us <= kCostTarget ? "met" : "MISSED");
  }
  constexpr int kCpuExchanges = 3000;
  const struct {
    const char* label;
    pid_t pid;
    const std::function<bool()>& exchange;
  } own[] = {{"axo-authd, connection kept", authd.pid(), subjects[1].exchange},
             {"axo-saslauthd", saslauthd.pid(), subjects[3].exchange}};
  printf(
      "\n   processor time of the front process, its own call to the module included, per "
      "exchange\n   (%d exchanges)\n",
      kCpuExchanges);
  for (const auto& o : own) {
    const double before = cpu_us(o.pid);
    for (int i = 0; i < kCpuExchanges; ++i)
      if (!o.exchange()) die(std::string("exchange failed: ") + o.label);
    const double us = (cpu_us(o.pid) - before) / kCpuExchanges;
    printf("   %-36s %10.1f %7.2fx of the floor\n", o.label, us, us / floor_us);
  }
  for (auto& item : items) str_free(&item.value);
}

std::string yescrypt_passwd(const std::string& dir) {
  FILE* p = popen((std::string("mkpasswd -m yescrypt ") + kPassword).c_str(), "r");
  char buf[256] = {0};
  if (p == nullptr || fgets(buf, sizeof buf, p) == nullptr) die("mkpasswd");
  pclose(p);
  std::string hash = buf;
  hash.erase(hash.find('\n'));
  const std::string path = dir + "/hashed";
  write_file(path, "alice:" + hash + ":1000:1000:Alice:/home/alice:/bin/sh\n");
  return path;
}

// Exchanges per second of `clients` processes, each running `exchange` until `seconds` passed.
double exchanges_per_second(const std::function<bool()>& exchange, int clients, double seconds) {
  int pipes[2];
  if (pipe(pipes) != 0) die("pipe");
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::vector<pid_t> pids;
  for (int c = 0; c < clients; ++c) {
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      uint32_t ok = 0;
      while (Clock::now() < end) ok += exchange();
      (void)!write(pipes[1], &ok, sizeof ok);
      _exit(0);
    }
    pids.push_back(pid);
  }
  close(pipes[1]);
  uint64_t total = 0;
  uint32_t ok;
  while (read(pipes[0], &ok, sizeof ok) == sizeof ok) total += ok;
  close(pipes[0]);
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  return static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - start).count();
}

void workers(const std::string& bin, const std::string& dir) {
  const std::string module_sock = dir + "/hashed.sock";
  Child module(spawn_server(hashing_server({bin + "/axo-pwfile-local", module_sock}),
                            {"AXO_PWFILE_PATH=" + yescrypt_passwd(dir), "AXO_PWFILE_PWCMP=crypt",
                             "AXO_WORKERS=4", "PATH=/usr/bin:/bin"},
                            dir + "/hashed.log"));
  const std::string modules = "axo-local:" + module_sock;
  constexpr int kClients = 8;
  constexpr double kSeconds = 3;
  constexpr int kRounds = 3;
  const std::string request = counted("alice") + counted(kPassword) + counted("smtp") + counted("");
  struct Front {
    const char* name;
    std::string program, variable, socket;
    std::unique_ptr<Child> one, four;
    double best[2] = {0, 0};
  };
  std::vector<Front> fronts;
  fronts.push_back({"axo-authd", "axo-authd", "AXO_SASL_PLAIN", "authd", nullptr, nullptr});
  fronts.push_back({"axo-saslauthd", "axo-saslauthd", "AXO_MODULES", "mux", nullptr, nullptr});
  for (Front& f : fronts) {
    for (int k = 0; k < 2; ++k) {
      const std::string count = k == 0 ? "1" : "4";
      const std::string sock = dir + "/" + f.socket + count;
      auto child =
          std::make_unique<Child>(spawn_front(hashing_server({bin + "/" + f.program, sock}),
                                              {f.variable + "=" + modules, "AXO_WORKERS=" + count},
                                              dir + "/" + f.socket + count + ".log", sock));
      (k == 0 ? f.one : f.four) = std::move(child);
    }
  }
  for (int round = 0; round < kRounds; ++round)
    for (Front& f : fronts)
      for (int k = 0; k < 2; ++k) {
        const sockaddr_un address = unix_address(dir + "/" + f.socket + (k == 0 ? "1" : "4"));
        const bool authd = f.socket == "authd";
        // Each exchange on a connection of its own, as Exim and the saslauthd clients do.
        const auto exchange = [&] {
          return authd ? AuthdConnection(address).plain() : saslauthd_exchange(address, request);
        };
        f.best[k] = std::max(f.best[k], exchanges_per_second(exchange, kClients, kSeconds));
      }
  printf(
      "\n2. Workers: axo-pwfile-local hashing yescrypt with 4 workers behind each front, %d\n"
      "   client processes, a connection per exchange; the best of %d rounds of %.0f s, the\n"
      "   settings taking turns (target: 4 workers >= %.1fx one); server sessions' autogroup\n"
      "   nice: %s\n\n",
      kClients, kRounds, kSeconds, kScalingTarget,
      getenv("AXO_BENCH_AUTOGROUP_NICE") ? getenv("AXO_BENCH_AUTOGROUP_NICE")
                                         : "not set (the bench's own session)");
  printf("   %-16s %14s %14s %8s\n", "", "1 worker /s", "4 workers /s", "ratio");
  for (const Front& f : fronts) {
    const double ratio = f.best[1] / f.best[0];
    printf("   %-16s %14.1f %14.1f %7.2fx %s\n", f.name, f.best[0], f.best[1], ratio,
           ratio >= kScalingTarget ? "met" : "MISSED");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fronts_bench BUILD\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string bin = std::string(argv[1]) + "/bin";
  char pattern[] = "/tmp/axo-fronts-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) die("mkdtemp");
  const std::string dir = pattern;
  set_identity("fronts_bench", dir);
  unsetenv("AXO_LOOKUP_SECRET");
  unsetenv("AXO_ACCOUNT_SPLIT_CHARS");
  own_cost(bin, dir);
  workers(bin, dir);
  std::filesystem::remove_all(dir);
  return 0;
}
