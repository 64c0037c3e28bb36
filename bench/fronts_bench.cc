// The auth sockets against the bare client call they make.
//
// 1. Own cost: one SMTP-AUTH-sized exchange (AUTH PLAIN, a plain password) through each socket to
//    axo-pwfile-local, beside a bare axo_client_authenticate of the same credentials to the same
//    server: axo-authd on a connection kept open (as Postfix keeps it) and on a fresh connection
//    per exchange (as Exim connects), axo-saslauthd (one connection per request, as its protocol
//    has it). A front is a second socket hop in front of the module, and on a virtual machine a
//    hop's wake-ups cost a large part of the bare call (a bare round trip alone, about 0.4 of
//    it, more than the front could be allowed), so each front is also measured
//    beside a null front of the same shape: a blocking process that reads the same bytes, makes
//    the same call to the module and writes a fixed answer, doing nothing of a front's own, and
//    beside a bare round trip on a kept socket. Part 1 runs on one processor. (a) The time of an
//    exchange, the subjects taking turns exchange by exchange; median of each. (b) The processor
//    time of the front's process per exchange (the scheduler's count, /proc/PID/schedstat) against
//    its null front's, in turns, round after round: the difference is what the front itself
//    costs. Target: the median difference at most a quarter of the bare call.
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
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "axo/client.h"
#include "bench/bench_support.h"

extern "C" {
const char program[] = "fronts_bench";
}

namespace {

using namespace axo::bench;

// The most a front may add to a null front of its shape, as a part of the bare call.
constexpr double kOwnCostTarget = 0.25;
constexpr double kScalingTarget = 1.7;
constexpr char kPassword[] = "s3cret";
// "\0alice\0s3cret" in base64.
constexpr char kPlainAlice[] = "AGFsaWNlAHMzY3JldA==";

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

// The time process `pid` has spent on a processor so far, in microseconds (the scheduler's own
// count, to the nanosecond, not the clock ticks of its user and system time).
double cpu_us(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/schedstat");
  return strtod(stat.c_str(), nullptr) / 1e3;
}

// The position of the first byte after a whole request at the front of `in`, or 0 while it is
// not all there: an AUTH line (the lines before it skipped), or four counted strings.
size_t whole_request(const std::string& in, bool lines) {
  if (lines) {
    for (size_t start = 0, end; (end = in.find('\n', start)) != std::string::npos; start = end + 1)
      if (in.compare(start, 5, "AUTH\t") == 0) return end + 1;
    return 0;
  }
  size_t at = 0;
  for (int k = 0; k < 4; ++k) {
    if (in.size() < at + 2) return 0;
    at += 2 + (static_cast<size_t>(static_cast<unsigned char>(in[at])) << 8 |
               static_cast<unsigned char>(in[at + 1]));
  }
  return in.size() >= at ? at : 0;
}

// A front that does nothing of its own, the floor of a front in the auth sockets' place: one
// process, one connection at a time (the bench asks one thing at a time), blocking. For the line
// protocol it greets as axo-authd does and answers each AUTH line with OK and the line's id; else
// it answers one request of four counted strings with a counted OK and closes. Each answer follows
// an axo_client_verify of the bench's credentials to `modules`, as a front's would; the request's
// own fields are not looked at.
[[noreturn]] void null_front(int listener, bool lines, const std::string& modules) {
  static const std::string greeting =
      "VERSION\t1\t2\nMECH\tPLAIN\tplaintext\nSPID\t1\nCUID\t1\n"
      "COOKIE\t0123456789abcdef0123456789abcdef\nDONE\n";
  axo_credential items[3] = {{CRED_ACCOUNT, {}}, {CRED_DOMAIN, {}}, {CRED_PASSWORD, {}}};
  if (!str_copys(&items[0].value, "alice") || !str_copys(&items[1].value, "") ||
      !str_copys(&items[2].value, kPassword))
    _exit(1);
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string in;
    char chunk[4096];
    bool open = !lines || send_all(fd, greeting);
    while (open) {
      size_t used;
      while (open && (used = whole_request(in, lines)) == 0) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) in.append(chunk, static_cast<size_t>(n));
        open = n > 0;
      }
      if (!open) break;
      const bool ok = axo_client_verify(modules.c_str(), 3, items) == 0;
      if (!lines) {
        send_all(fd, counted(ok ? "OK" : "NO"));
        break;
      }
      const size_t line = in.rfind("AUTH\t", used - 1);
      const std::string id = in.substr(line + 5, in.find('\t', line + 5) - line - 5);
      open = send_all(fd, (ok ? "OK\t" : "FAIL\t") + id + "\tuser=alice\n");
      in.erase(0, used);
    }
    close(fd);
  }
}

// A null front on a socket of its own at `path`.
struct NullFront {
  std::unique_ptr<Child> process;
  sockaddr_un address;
};

NullFront start_null_front(const std::string& path, bool lines, const std::string& modules) {
  const pid_t pid =
      fork_local_server(path, 64, [&](int listener) { null_front(listener, lines, modules); });
  return {std::make_unique<Child>(pid), unix_address(path)};
}

// One byte each way over a kept socket pair to a process that echoes it: a hop's round trip and
// nothing else, the least that any front in front of the module adds.
class Echo {
 public:
  Echo() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) die("socketpair");
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      close(fds[0]);
      char byte;
      while (read(fds[1], &byte, 1) == 1 && write(fds[1], &byte, 1) == 1) {
      }
      _exit(0);
    }
    close(fds[1]);
    fd_ = fds[0];
    process_ = std::make_unique<Child>(pid);
  }
  ~Echo() { close(fd_); }
  bool round_trip() const {
    char byte = 'x';
    return write(fd_, &byte, 1) == 1 && read(fd_, &byte, 1) == 1;
  }

 private:
  int fd_;
  std::unique_ptr<Child> process_;
};

struct Subject {
  const char* label;
  std::function<bool()> exchange;
  std::vector<double> times = {};
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void own_cost(const std::string& bin, const std::string& dir) {
  write_file(dir + "/passwd", "alice:s3cret:1000:1000:Alice:/home/alice:/bin/sh\n");
  const std::string module_sock = dir + "/pwfile.sock";
  Child module(spawn_server({bin + "/axo-pwfile-local", module_sock},
                            {"AXO_PWFILE_PATH=" + dir + "/passwd", "PATH=/usr/bin:/bin"},
                            dir + "/pwfile.log"));
  const std::string modules = "axo-local:" + module_sock;
  const std::string authd_sock = dir + "/authd.sock", sasl_sock = dir + "/mux";
  Child authd(spawn_server({bin + "/axo-authd", authd_sock}, {"AXO_SASL_PLAIN=" + modules},
                           dir + "/authd.log", 2));
  Child saslauthd(spawn_server({bin + "/axo-saslauthd", sasl_sock}, {"AXO_MODULES=" + modules},
                               dir + "/saslauthd.log", 2));
  // The null fronts serve one connection at a time: the kept one has a process of its own.
  const NullFront null_kept_front = start_null_front(dir + "/null-kept.sock", true, modules);
  const NullFront null_lines = start_null_front(dir + "/null-lines.sock", true, modules);
  const NullFront null_counted = start_null_front(dir + "/null-counted.sock", false, modules);

  axo_credential items[3] = {{CRED_ACCOUNT, {}}, {CRED_DOMAIN, {}}, {CRED_PASSWORD, {}}};
  if (!str_copys(&items[0].value, "alice") || !str_copys(&items[1].value, "") ||
      !str_copys(&items[2].value, kPassword))
    die("memory");
  const sockaddr_un authd_address = unix_address(authd_sock);
  const sockaddr_un sasl_address = unix_address(sasl_sock);
  AuthdConnection kept(authd_address), null_kept(null_kept_front.address);
  const std::string request = counted("alice") + counted(kPassword) + counted("smtp") + counted("");
  // The bare call first; then each front beside its null front.
  const Echo echo;
  std::vector<Subject> subjects = {
      {"axo_client_authenticate (bare call)",
       [&] { return axo_client_authenticate(modules.c_str(), 3, items) == 0; }},
      {"a round trip, kept socket, echo", [&] { return echo.round_trip(); }},
      {"axo-authd, connection kept", [&] { return kept.plain(); }},
      {"", [&] { return null_kept.plain(); }},
      {"axo-authd, connection per exchange",
       [&] { return AuthdConnection(authd_address).plain(); }},
      {"", [&] { return AuthdConnection(null_lines.address).plain(); }},
      {"axo-saslauthd", [&] { return saslauthd_exchange(sasl_address, request); }},
      {"", [&] { return saslauthd_exchange(null_counted.address, request); }},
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
      "   the bare client call to the same server and a null front of the same shape (the same\n"
      "   bytes, the same call to the module, nothing of its own)\n\n"
      "   a. Time of an exchange, median of %d, the subjects taking turns: what the client\n"
      "      waits, the hop's wake-ups included\n\n",
      kSamples);
  const double bare_us = median(subjects[0].times);
  printf("   %-36s %9s %9s %11s\n", "", "us", "vs bare", "null front");
  printf("   %-36s %9.1f\n", subjects[0].label, bare_us);
  const double hop_us = median(subjects[1].times);
  printf("   %-36s %9.1f %8.2fx\n", subjects[1].label, hop_us, hop_us / bare_us);
  for (size_t k = 2; k + 1 < subjects.size(); k += 2) {
    const double us = median(subjects[k].times), null_us = median(subjects[k + 1].times);
    printf("   %-36s %9.1f %8.2fx %10.1f %8.2fx\n", subjects[k].label, us, us / bare_us, null_us,
           null_us / bare_us);
  }
  // The processor time of the front's process against its null front's, the two taking turns in
  // rounds; the module call is in both, so the difference is the front's own work. What a wake-up
  // costs depends on where the scheduler put the processes, which changes from one stretch of time
  // to the next: the median of the rounds' differences leaves such stretches out.
  constexpr int kRounds = 20, kPerRound = 200;
  printf(
      "\n   b. Processor time of the front's process per exchange, its call to the module\n"
      "      included; %d rounds of %d exchanges, the front and its null front taking turns,\n"
      "      medians. Own cost: the front less its null front in the same round, as a part of\n"
      "      the bare call (target <= %.2f)\n\n",
      kRounds, kPerRound, kOwnCostTarget);
  printf("   %-36s %9s %11s %9s\n", "", "us", "null front", "own cost");
  const struct {
    Subject& front;
    pid_t pid;
    Subject& null;
    pid_t null_pid;
  } pairs[] = {
      {subjects[2], authd.pid(), subjects[3], null_kept_front.process->pid()},
      {subjects[4], authd.pid(), subjects[5], null_lines.process->pid()},
      {subjects[6], saslauthd.pid(), subjects[7], null_counted.process->pid()},
  };
  const auto cpu_per_exchange = [](Subject& subject, pid_t pid) {
    const double before = cpu_us(pid);
    for (int i = 0; i < kPerRound; ++i)
      if (!subject.exchange()) die(std::string("exchange failed: ") + subject.label);
    return (cpu_us(pid) - before) / kPerRound;
  };
  for (const auto& p : pairs) {
    std::vector<double> front_us, null_us, own_us;
    for (int round = 0; round < kRounds; ++round) {
      front_us.push_back(cpu_per_exchange(p.front, p.pid));
      null_us.push_back(cpu_per_exchange(p.null, p.null_pid));
      own_us.push_back(front_us.back() - null_us.back());
    }
    const double own = median(own_us) / bare_us;
    printf("   %-36s %9.1f %10.1f %8.2f  %s\n", p.front.label, median(front_us), median(null_us),
           own, own <= kOwnCostTarget ? "met" : "MISSED");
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

void workers(const std::string& bin, const std::string& dir) {
  const std::string module_sock = dir + "/hashed.sock";
  Child module(spawn_server(in_own_autogroup({bin + "/axo-pwfile-local", module_sock}),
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
          std::make_unique<Child>(spawn_server(in_own_autogroup({bin + "/" + f.program, sock}),
                                               {f.variable + "=" + modules, "AXO_WORKERS=" + count},
                                               dir + "/" + f.socket + count + ".log", 2));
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
  // Part 1 runs on one processor, which every process it starts inherits: each exchange's time
  // is then the work of all its processes, with no wake-up across processors, whose cost depends
  // on where the scheduler put them and changes from one stretch of time to the next.
  cpu_set_t all, one;
  if (sched_getaffinity(0, sizeof all, &all) != 0) die("sched_getaffinity");
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  if (sched_setaffinity(0, sizeof one, &one) != 0) die("sched_setaffinity");
  own_cost(bin, dir);
  if (sched_setaffinity(0, sizeof all, &all) != 0) die("sched_setaffinity");
  workers(bin, dir);
  std::filesystem::remove_all(dir);
  return 0;
}
