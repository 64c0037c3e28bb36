// Serving in production: the servers' own cost per request, worker processes under hashing load,
// and a long load run with workers killed under it.
//
// 1. Own cost: a module whose callbacks do nothing (axo-null) through each transport, beside the
//    transport's floor (bench_support), the subjects measured in turn round after round so that
//    load on the machine falls on all alike. With AXO_BENCH_BEFORE naming another build tree, its
//    axo-null programs are measured in the same rounds (before and after a change in one run).
// 2. Name service: axo-unix with this machine's nsswitch.conf and with passwd and group from
//    the files alone (a private mount namespace), command mode and local socket.
// 3. Hashed throughput: axo-pwfile-local with a yescrypt password, AXO_WORKERS 1, 2 and 4, eight
//    client processes authenticating through the client library for a fixed time (and the same
//    for the build of AXO_BENCH_BEFORE, in the same rounds).
// 4. Latency under load: with 2 workers, the time of a request that needs no real hash (a DES
//    crypt of microseconds) while another client keeps a worker busy hashing, against idle.
// 5. Load and fault run: four client processes send AXO_BENCH_FAULT_REQUESTS requests in all
//    (1,000,000 by default) to axo-pwfile-local with 2 workers while one worker is killed every
//    two seconds; answers are checked, the server's resident memory sampled.
// 6. Silent clients: the time of a quick request with one process while many connections are held
//    open that send nothing (or half a request), against none.
//
// Usage: serving_bench BUILD_DIR
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "axo/client.h"
#include "bench/bench_support.h"

namespace {

using namespace axo::bench;

constexpr double kOwnCostTarget = 1.15;
constexpr double kScalingTarget = 1.8;
constexpr double kLatencyTarget = 1.5;
constexpr char kPassword[] = "s3cret";

// ---- 1. Own cost. ----

struct Subject {
  std::string transport;
  std::string label;
  std::function<bool()> exchange;
  bool floor;
  double best_us = 1e99;
};

// Each subject's median time of one exchange, the subjects taking turns exchange by exchange, so
// that a burst of load on the machine falls on all of them alike and counts in none's median.
void measure_in_turn(std::vector<Subject>& subjects, int warmup, int samples) {
  for (Subject& s : subjects)
    for (int i = 0; i < warmup; ++i)
      if (!s.exchange()) die("warm-up exchange failed: " + s.label);
  std::vector<std::vector<double>> times(subjects.size());
  for (int i = 0; i < samples; ++i) {
    for (size_t k = 0; k < subjects.size(); ++k) {
      const auto start = Clock::now();
      if (!subjects[k].exchange()) die("exchange failed: " + subjects[k].label);
      times[k].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  for (size_t k = 0; k < subjects.size(); ++k) {
    std::sort(times[k].begin(), times[k].end());
    subjects[k].best_us = times[k][times[k].size() / 2];
  }
}

void print_own_cost(const std::vector<Subject>& subjects) {
  double floor_us = 0;
  for (const Subject& s : subjects) {
    if (s.floor) {
      floor_us = s.best_us;
      printf("%-8s %-36s %9.1f\n", s.transport.c_str(), s.label.c_str(), s.best_us);
      continue;
    }
    const double ratio = s.best_us / floor_us;
    printf("%-8s %-36s %9.1f %7.2fx %s\n", s.transport.c_str(), s.label.c_str(), s.best_us, ratio,
           ratio <= kOwnCostTarget ? "met" : "MISSED");
  }
}

// Where a tree keeps its axo-null build: test-bin/, or bin/ in a tree from before test programs
// had a folder of their own.
std::string null_program(const std::string& tree, const std::string& flavour) {
  const std::string path = tree + "/test-bin/axo-null" + flavour;
  return access(path.c_str(), X_OK) == 0 ? path : tree + "/bin/axo-null" + flavour;
}

void own_cost(const std::string& build, const std::string& before, const std::string& dir) {
  // Builds whose axo-null programs are measured: this one, and the one before a change.
  std::vector<std::pair<std::string, std::string>> builds = {{"this build", build}};
  if (!before.empty()) builds.push_back({"before: " + before, before});
  const std::string request("\x02\x00\x01\x04root\x00", 9);

  // Command mode: a fresh process per request over two pipes.
  char path_env[] = "PATH=/usr/bin:/bin";
  char* plain_env[] = {path_env, nullptr};
  const std::string command_answer = command_exchange(null_program(build, ""), request, plain_env);
  if (command_answer.size() < 3 || command_answer[0] != 0) die("axo-null does not answer");
  std::vector<std::string> env_strings = {path_env,
                                          "FLOOR_SIZE=" + std::to_string(command_answer.size())};
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<Subject> command = {{"command", "floor: C program over two pipes",
                                   [&, floor = build + "/bench/floor-command"] {
                                     return command_exchange(floor, request, envp.data()).size() ==
                                            command_answer.size();
                                   },
                                   true}};
  for (const auto& [label, tree] : builds)
    command.push_back({"command", "axo-null, " + label,
                       [&, program = null_program(tree, "")] {
                         return command_exchange(program, request, envp.data()) == command_answer;
                       },
                       false});
  measure_in_turn(command, 20, 500);

  // Local socket.
  std::vector<std::unique_ptr<Child>> servers;
  std::vector<Subject> local;
  std::string local_answer;
  for (size_t i = 0; i < builds.size(); ++i) {
    const std::string path = dir + "/null" + std::to_string(i) + ".sock";
    servers.push_back(std::make_unique<Child>(
        spawn_server({null_program(builds[i].second, "-local"), path}, {"PATH=/usr/bin:/bin"},
                     dir + "/null-local" + std::to_string(i) + ".log")));
    const sockaddr_un sa = unix_address(path);
    const std::string answer = local_exchange(sa, request);
    if (answer.size() < 3 || answer[0] != 0) die("axo-null-local does not answer");
    local_answer = answer;
    local.push_back({"local", "axo-null-local, " + builds[i].first,
                     [&, sa, answer] { return local_exchange(sa, request) == answer; }, false});
  }
  Child local_floor(fork_local_floor(dir + "/floor.sock", local_answer));
  const sockaddr_un floor_sa = unix_address(dir + "/floor.sock");
  local.insert(local.begin(),
               {"local", "floor: minimal server, same pattern",
                [&] { return local_exchange(floor_sa, request) == local_answer; }, true});
  measure_in_turn(local, 500, 20000);

  // UDP, with the eight random bytes that the client library sends.
  const std::string udp_request("\x02\x08\x01\x02\x03\x04\x05\x06\x07\x08\x01\x04root\x00", 17);
  std::vector<Subject> udp;
  std::string udp_answer;
  for (size_t i = 0; i < builds.size(); ++i) {
    const uint16_t port = free_udp_port();
    servers.push_back(std::make_unique<Child>(
        spawn_server({null_program(builds[i].second, "-udp"), "127.0.0.1", std::to_string(port)},
                     {"PATH=/usr/bin:/bin"}, dir + "/null-udp" + std::to_string(i) + ".log")));
    const sockaddr_in sa = loopback(port);
    const std::string answer = udp_exchange(sa, udp_request);
    if (answer.size() < 3 || answer[0] != 0) die("axo-null-udp does not answer");
    udp_answer = answer;
    udp.push_back({"udp", "axo-null-udp, " + builds[i].first,
                   [&, sa, answer] { return udp_exchange(sa, udp_request) == answer; }, false});
  }
  sockaddr_in udp_floor_sa;
  Child udp_floor(fork_udp_floor(udp_answer, &udp_floor_sa));
  udp.insert(udp.begin(),
             {"udp", "floor: minimal server, same pattern",
              [&] { return udp_exchange(udp_floor_sa, udp_request) == udp_answer; }, true});
  measure_in_turn(udp, 500, 20000);

  printf(
      "1. The servers' own cost: axo-null (callbacks that do nothing) per request, beside the\n"
      "   transport's floor; median of 500 requests (command) or 20000 (local, udp), the rows\n"
      "   of a transport taking turns request by request. Target <= %.2fx the floor.\n\n",
      kOwnCostTarget);
  printf("%-8s %-36s %9s %8s\n", "transport", "server", "us/req", "ratio");
  print_own_cost(command);
  print_own_cost(local);
  print_own_cost(udp);
}

// ---- 3 and 4. Workers under hashing load. ----

// A password file with a yescrypt account ("hashed") and a DES-crypt one ("quick"), hashed by the
// system's own tool.
std::string make_passwd(const std::string& dir) {
  std::string lines;
  const struct {
    const char* account;
    const char* method;
  } accounts[] = {{"hashed", "yescrypt"}, {"quick", "descrypt"}};
  int uid = 1000;
  for (const auto& a : accounts) {
    FILE* p = popen(("mkpasswd -m " + std::string(a.method) + " " + kPassword).c_str(), "r");
    char buf[256] = {0};
    if (p == nullptr || fgets(buf, sizeof buf, p) == nullptr) die("mkpasswd");
    pclose(p);
    std::string hash = buf;
    hash.erase(hash.find('\n'));
    lines += std::string(a.account) + ":" + hash + ":" + std::to_string(uid) + ":" +
             std::to_string(uid) + "::/home/" + a.account + ":/bin/sh\n";
    ++uid;
  }
  const std::string path = dir + "/passwd";
  write_file(path, lines);
  return path;
}

bool authenticate(const std::string& module, const char* account, const char* password) {
  return axo_client_authenticate_password(module.c_str(), account, nullptr, password, 0) == 0;
}

// The median microseconds of `count` quick requests, one after another.
double median_quick_us(const std::string& module, int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (!authenticate(module, "quick", kPassword)) die("quick request failed");
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void workers_under_hashing(const std::string& bin, const std::string& before_bin,
                           const std::string& dir) {
  const std::string passwd = make_passwd(dir);
  const std::vector<std::string> env = {"AXO_PWFILE_PATH=" + passwd, "AXO_PWFILE_PWCMP=crypt",
                                        "PATH=/usr/bin:/bin"};
  constexpr int kClients = 8;
  constexpr double kSeconds = 3;
  constexpr int kRounds = 3;
  // The servers run side by side and take turns, round after round, so that the load of the
  // machine at one moment falls on each alike; each keeps its best round. With AXO_BENCH_BEFORE,
  // the build before a change runs the same three beside them.
  struct Row {
    std::string label;
    int workers;
    std::string module;
    double best = 0;
  };
  std::vector<std::pair<std::string, std::string>> builds = {{"", bin}};
  if (!before_bin.empty()) builds.push_back({"before", before_bin});
  std::vector<Row> rows;
  std::vector<std::unique_ptr<Child>> servers;
  for (const auto& [label, tree] : builds) {
    for (int workers : {1, 2, 4}) {
      std::vector<std::string> e = env;
      e.push_back("AXO_WORKERS=" + std::to_string(workers));
      const std::string path = dir + "/hash" + label + std::to_string(workers) + ".sock";
      servers.push_back(std::make_unique<Child>(spawn_server(
          in_own_autogroup({tree + "/axo-pwfile-local", path}), e, dir + "/hash.log")));
      rows.push_back({label, workers, "axo-local:" + path});
      if (!authenticate(rows.back().module, "hashed", kPassword))
        die("axo-pwfile-local refuses hashed");
    }
  }
  for (int round = 0; round < kRounds; ++round)
    for (Row& row : rows)
      row.best = std::max(
          row.best,
          exchanges_per_second([&] { return authenticate(row.module, "hashed", kPassword); },
                               kClients, kSeconds));
  servers.clear();
  printf(
      "\n3. Hashed throughput: axo-pwfile-local, yescrypt, %d client processes; the best of %d\n"
      "   rounds of %.0f s, the servers taking turns within each round; server sessions'\n"
      "   autogroup nice: %s\n\n",
      kClients, kRounds, kSeconds,
      getenv("AXO_BENCH_AUTOGROUP_NICE") ? getenv("AXO_BENCH_AUTOGROUP_NICE")
                                         : "not set (the bench's own session)");
  printf("%-8s %-11s %12s %8s\n", "build", "AXO_WORKERS", "logins/s", "vs 1");
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const double one = rows[i - i % 3].best;
    printf("%-8s %-11d %12.1f %7.2fx %s\n", row.label.empty() ? "this" : row.label.c_str(),
           row.workers, row.best, row.best / one,
           row.workers != 2 || !row.label.empty() ? ""
           : row.best / one >= kScalingTarget     ? "met (target >= 1.80x)"
                                                  : "MISSED (target >= 1.80x)");
  }

  std::vector<std::string> e = env;
  e.push_back("AXO_WORKERS=2");
  const std::string path = dir + "/latency.sock";
  Child server(
      spawn_server(in_own_autogroup({bin + "/axo-pwfile-local", path}), e, dir + "/latency.log"));
  const std::string module = "axo-local:" + path;
  constexpr int kQuick = 400;
  (void)median_quick_us(module, 50);
  const double idle = median_quick_us(module, kQuick);
  const pid_t hasher = fork();
  if (hasher == 0) {
    for (;;) (void)authenticate(module, "hashed", kPassword);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double loaded = median_quick_us(module, kQuick);
  kill(hasher, SIGKILL);
  waitpid(hasher, nullptr, 0);
  const double ratio = loaded / idle;
  printf(
      "\n4. Latency under load: axo-pwfile-local, 2 workers; median of %d requests that need\n"
      "   no real hash (DES crypt), one after another\n\n",
      kQuick);
  printf("   idle                      %9.1f us\n", idle);
  printf("   other worker hashing      %9.1f us  %5.2fx %s (target <= %.2fx)\n", loaded, ratio,
         ratio <= kLatencyTarget ? "met" : "MISSED", kLatencyTarget);
}

// ---- 6. Silent clients. ----

// A connection that is made and then says nothing, or only the start of a request.
int silent_connection(const std::string& path, bool partial) {
  const sockaddr_un sa = unix_address(path);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
    die("silent connection refused");
  if (partial && write(fd, "\x02\x00\x01", 3) != 3) die("silent connection write");
  return fd;
}

void silent_clients(const std::string& bin, const std::string& dir) {
  constexpr int kSilent = 64;
  constexpr int kQuick = 400;
  const std::string passwd = make_passwd(dir);
  const std::string path = dir + "/silent.sock";
  // A budget far longer than the run, so that the silent connections stay for all of it.
  Child server(spawn_server({bin + "/axo-pwfile-local", path},
                            {"AXO_PWFILE_PATH=" + passwd, "AXO_PWFILE_PWCMP=crypt",
                             "AXO_LOCAL_TIMEOUT=600000", "PATH=/usr/bin:/bin"},
                            dir + "/silent.log"));
  const std::string module = "axo-local:" + path;
  (void)median_quick_us(module, 50);
  const double none = median_quick_us(module, kQuick);
  std::vector<int> silent;
  for (int i = 0; i < kSilent; ++i) silent.push_back(silent_connection(path, i % 2 == 1));
  const double held = median_quick_us(module, kQuick);
  for (int fd : silent) close(fd);
  const double ratio = held / none;
  printf(
      "\n6. Silent clients: axo-pwfile-local, one process, AXO_LOCAL_TIMEOUT=600000; median of %d\n"
      "   requests that need no real hash (DES crypt), one after another, while %d connections\n"
      "   are held open that send nothing or half a request\n\n",
      kQuick, kSilent);
  printf("   none held open            %9.1f us\n", none);
  printf("   %d held open              %9.1f us  %5.2fx %s (target <= %.2fx)\n", kSilent, held,
         ratio, ratio <= kLatencyTarget ? "met" : "MISSED", kLatencyTarget);
}

// ---- 5. Load and fault run. ----

long rss_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

std::vector<pid_t> children_of(pid_t pid) {
  const std::string p = std::to_string(pid);
  std::ifstream f("/proc/" + p + "/task/" + p + "/children");
  std::vector<pid_t> list;
  for (pid_t child; f >> child;) list.push_back(child);
  return list;
}

// A request in flight at a kill would fail in one of two ways: the request cannot be written (4),
// or the connection closes without an answer, which the local transport reports as a malformed
// response (3); the transport tries such a request once more on a new connection, so none may
// fail. Any other status, or a right status with the wrong facts, is a wrong answer.
struct Tally {
  uint64_t answered = 0, failed_io = 0, failed_closed = 0, wrong = 0;
};

// One client process: alternately the right and a wrong password for "plain"; each answer is
// checked against what it must be.
Tally fault_client(const std::string& module, uint64_t requests) {
  Tally t;
  for (uint64_t i = 0; i < requests; ++i) {
    const bool right = (i & 1) == 0;
    const int status = axo_client_authenticate_password(module.c_str(), "plain", nullptr,
                                                        right ? kPassword : "wrong", 0);
    if (status == ERR_IO) {
      ++t.failed_io;
    } else if (status == ERR_BAD_MODULE_DATA) {
      ++t.failed_closed;
    } else if (right && status == 0) {
      const char* name;
      uint32_t len;
      const bool ok = axo_client_fact_str(FACT_USERNAME, &name, &len) == 0 && len == 5 &&
                      memcmp(name, "plain", 5) == 0;
      ok ? ++t.answered : ++t.wrong;
    } else if (!right && status == ERR_PERMANENT) {
      ++t.answered;
    } else {
      ++t.wrong;
    }
  }
  return t;
}

int fault_run(const std::string& bin, const std::string& dir) {
  const char* count_text = getenv("AXO_BENCH_FAULT_REQUESTS");
  const uint64_t total = count_text != nullptr ? strtoull(count_text, nullptr, 10) : 1000000;
  constexpr int kClients = 4;
  constexpr int kKillEveryMs = 2000;
  const std::string passwd = dir + "/fault-passwd";
  write_file(passwd, "plain:" + std::string(kPassword) + ":1000:1000::/home/plain:/bin/sh\n");
  const std::string path = dir + "/fault.sock";
  // The server's messages (one per replaced worker) go to a file of their own.
  const std::string messages = dir + "/fault.err";
  Child server(spawn_server(
      {"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>" + messages, bin + "/axo-pwfile-local", path},
      {"AXO_PWFILE_PATH=" + passwd, "AXO_WORKERS=2", "PATH=/usr/bin:/bin"}, dir + "/fault.log"));
  const std::string module = "axo-local:" + path;

  int pipes[2];
  if (pipe(pipes) != 0) die("pipe");
  const auto start = Clock::now();
  std::vector<pid_t> clients;
  for (int c = 0; c < kClients; ++c) {
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      const Tally t =
          fault_client(module, total / kClients + (c < static_cast<int>(total % kClients)));
      (void)!write(pipes[1], &t, sizeof t);
      _exit(0);
    }
    clients.push_back(pid);
  }
  close(pipes[1]);

  // Kill a worker every few seconds and sample the memory of the parent and its workers, until
  // every client has finished.
  int kills = 0;
  long parent_first = 0, parent_max = 0, parent_last = 0;
  long workers_first = 0, workers_max = 0, workers_last = 0;
  auto next_kill = Clock::now() + std::chrono::milliseconds(kKillEveryMs);
  Tally sum;
  int finished = 0;
  while (finished < kClients) {
    pollfd p = {pipes[0], POLLIN, 0};
    if (poll(&p, 1, 250) > 0) {
      Tally t;
      if (read(pipes[0], &t, sizeof t) == sizeof t) {
        sum.answered += t.answered;
        sum.failed_io += t.failed_io;
        sum.failed_closed += t.failed_closed;
        sum.wrong += t.wrong;
      }
      ++finished;
      continue;
    }
    const std::vector<pid_t> workers = children_of(server.pid());
    long workers_kb = 0;
    for (pid_t w : workers) workers_kb += rss_kb(w);
    const long parent_kb = rss_kb(server.pid());
    if (parent_first == 0) parent_first = parent_kb, workers_first = workers_kb;
    parent_max = std::max(parent_max, parent_kb);
    workers_max = std::max(workers_max, workers_kb);
    parent_last = parent_kb;
    workers_last = workers_kb;
    if (Clock::now() >= next_kill && !workers.empty()) {
      kill(workers[static_cast<size_t>(kills) % workers.size()], SIGKILL);
      ++kills;
      next_kill = Clock::now() + std::chrono::milliseconds(kKillEveryMs);
    }
  }
  close(pipes[0]);
  for (pid_t pid : clients) waitpid(pid, nullptr, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const uint64_t failed = sum.failed_io + sum.failed_closed;
  const bool met = sum.wrong == 0 && failed == 0;

  printf(
      "\n5. Load and fault run: axo-pwfile-local, AXO_WORKERS=2, %d client processes,\n"
      "   %llu requests in all (AXO_BENCH_FAULT_REQUESTS), a worker killed every %d s\n\n",
      kClients, static_cast<unsigned long long>(total), kKillEveryMs / 1000);
  printf("   time                  %10.1f s (%.0f requests/s)\n", seconds, total / seconds);
  const std::string reported = read_file(messages);
  size_t replaced = 0;
  for (size_t at = reported.find("starting another"); at != std::string::npos;
       at = reported.find("starting another", at + 1))
    ++replaced;
  printf("   workers killed        %10d  (replacements reported: %zu)\n", kills, replaced);
  printf("   answered              %10llu\n", static_cast<unsigned long long>(sum.answered));
  printf(
      "   failed, in flight     %10llu  (status 4: %llu, closed without an answer, status 3: "
      "%llu;\n"
      "                                    none: %s)\n",
      static_cast<unsigned long long>(failed), static_cast<unsigned long long>(sum.failed_io),
      static_cast<unsigned long long>(sum.failed_closed), failed == 0 ? "met" : "MISSED");
  printf("   wrong answers         %10llu  %s\n", static_cast<unsigned long long>(sum.wrong),
         sum.wrong == 0 ? "met" : "MISSED");
  printf("   VmRSS parent          %7ld kB first, %ld kB most, %ld kB last\n", parent_first,
         parent_max, parent_last);
  printf("   VmRSS workers (sum)   %7ld kB first, %ld kB most, %ld kB last\n", workers_first,
         workers_max, workers_last);
  return met ? 0 : 1;
}

// ---- 2. The system-account module and the name service. ----

// Runs `measure` in a child process whose view of /etc/nsswitch.conf is `conf` (a private mount
// namespace); its result, or -1 when the namespace could not be had.
double with_nsswitch(const std::string& conf, const std::function<double()>& measure) {
  int pipes[2];
  if (pipe(pipes) != 0) die("pipe");
  const pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    double r = -1;
    if (unshare(CLONE_NEWNS) == 0 &&
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount(conf.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) == 0)
      r = measure();
    (void)!write(pipes[1], &r, sizeof r);
    _exit(0);
  }
  close(pipes[1]);
  double r = -1;
  if (read(pipes[0], &r, sizeof r) != sizeof r) r = -1;
  close(pipes[0]);
  waitpid(pid, nullptr, 0);
  return r;
}

void name_service(const std::string& bin, const std::string& dir) {
  const std::string conf = dir + "/nsswitch.conf";
  write_file(conf,
             "passwd: files\ngroup: files\nshadow: files\ngshadow: files\nhosts: files dns\n");
  const std::string request("\x02\x00\x01\x04root\x04\x00\x00", 11);
  char secret[] = "AXO_LOOKUP_SECRET=";
  char path_env[] = "PATH=/usr/bin:/bin";
  char* envp[] = {secret, path_env, nullptr};
  const std::string program = bin + "/axo-unix";
  const std::string answer = command_exchange(program, request, envp);
  if (answer.size() < 3 || answer[0] != 0) die("axo-unix does not answer root");
  const auto command_round = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < 200; ++i)
      if (command_exchange(program, request, envp) != answer) return -1.0;
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / 200;
  };
  double system_command = 1e99, files_command = 1e99;
  for (int round = 0; round < 5; ++round) {
    system_command = std::min(system_command, command_round());
    const double files = with_nsswitch(conf, command_round);
    if (files < 0) {
      printf("\n2. Name service: skipped (no private mount namespace here)\n");
      return;
    }
    files_command = std::min(files_command, files);
  }

  // The local server: one under the system's configuration, one started in a namespace with
  // files only, measured in turn.
  const std::string system_sock = dir + "/unix-system.sock", files_sock = dir + "/unix-files.sock";
  const std::vector<std::string> env = {secret, path_env};
  Child system_server(spawn_server({bin + "/axo-unix-local", system_sock}, env, dir + "/u1.log"));
  Child files_server(
      spawn_server({"/usr/bin/unshare", "-m", "sh", "-c",
                    "mount --bind " + conf + " /etc/nsswitch.conf && exec \"$0\" \"$@\"",
                    bin + "/axo-unix-local", files_sock},
                   env, dir + "/u2.log"));
  const sockaddr_un system_sa = unix_address(system_sock), files_sa = unix_address(files_sock);
  const std::string local_answer = local_exchange(system_sa, request);
  std::vector<Subject> local = {
      {"local", "system", [&] { return local_exchange(system_sa, request) == local_answer; }, true},
      {"local", "files", [&] { return local_exchange(files_sa, request) == local_answer; }, false}};
  measure_in_turn(local, 200, 3000);

  std::string sources;
  {
    std::ifstream f("/etc/nsswitch.conf");
    for (std::string line; std::getline(f, line);)
      if (line.rfind("passwd:", 0) == 0 || line.rfind("group:", 0) == 0)
        sources += "   " + line + "\n";
  }
  printf(
      "\n2. axo-unix looking up root (lookup mode) with this machine's name service, and with\n"
      "   passwd and group from the files alone (a private nsswitch.conf); command: best of 5\n"
      "   rounds of 200; local: median of 3000, the two servers taking turns\n%s\n",
      sources.c_str());
  printf("%-8s %14s %14s %10s\n", "", "system us/req", "files us/req", "saved");
  printf("%-8s %14.1f %14.1f %9.0f%%\n", "command", system_command, files_command,
         100 * (1 - files_command / system_command));
  printf("%-8s %14.1f %14.1f %9.0f%%\n", "local", local[0].best_us, local[1].best_us,
         100 * (1 - local[1].best_us / local[0].best_us));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: serving_bench BUILD_DIR\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string build = argv[1];
  char pattern[] = "/tmp/axo-serving-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) die("mkdtemp");
  const std::string dir = pattern;
  set_identity("serving_bench", dir);
  unsetenv("AXO_LOOKUP_SECRET");
  unsetenv("AXO_RANDOM_BYTES");

  // AXO_BENCH_FAULT_ONLY: the load and fault run alone, which is long enough by itself.
  if (getenv("AXO_BENCH_FAULT_ONLY") == nullptr) {
    const char* before = getenv("AXO_BENCH_BEFORE");
    own_cost(build, before != nullptr ? before : "", dir);
    name_service(build + "/bin", dir);
    workers_under_hashing(build + "/bin", before != nullptr ? std::string(before) + "/bin" : "",
                          dir);
    silent_clients(build + "/bin", dir);
  }
  const int status = fault_run(build + "/bin", dir);
  std::filesystem::remove_all(dir);
  return status;
}
