// Per-request cost of the long-running servers, axo-unix-local and axo-unix-udp in lookup mode,
// beside a floor measured in the same run: a minimal server with the same socket pattern that
// answers a canned response of the same size. Then a load run: four client processes, 100,000
// requests against axo-unix-local, with the server's resident memory before and after.
//
// The client side does what the client library does on the wire, written out in bench_support:
// a fresh socket per request; local: connect, write, half-close, read to the end, close; UDP: one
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

#include "bench/bench_support.h"

namespace {

using namespace axo::bench;

constexpr int kWarmup = 1000;
constexpr int kRequests = 10000;
constexpr int kRounds = 3;
constexpr double kTarget = 1.5;

constexpr int kLoadClients = 4;
constexpr int kLoadTotal = 100000;
constexpr int kLoadFirst = 1000;
constexpr int kLoadSeconds = 120;

// Protocol-2 request bytes as the client library builds them for account "root" with an empty
// lookup secret in its environment: the secret goes along as an empty item.
std::string request(const std::string& random) {
  std::string r = {2, static_cast<char>(random.size())};
  r += random;
  r += std::string("\x01\x04root\x04\x00", 8);
  r += '\0';
  return r;
}

// A module server in lookup mode: any request may look accounts up.
pid_t spawn_lookup_server(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& log) {
  std::vector<std::string> all = {"AXO_LOOKUP_SECRET=", "PATH=/usr/bin:/bin"};
  all.insert(all.end(), env.begin(), env.end());
  return spawn_server(argv, all, log);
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
  return axo::bench::per_request_us(exchange, kWarmup, kRequests, kRounds);
}

// Only the real module's row is held to the target; the others show where its time goes.
void row(const char* transport, const char* who, double us, double floor_us, bool target) {
  const double ratio = us / floor_us;
  printf("%-9s %-42s %9.1f %9.1f %7.2fx %s\n", transport, who, us, floor_us, ratio,
         !target            ? ""
         : ratio <= kTarget ? "met"
                            : "MISSED");
}

// A server to measure: its program, what it is, and environment beyond the lookup secret.
struct Subject {
  std::string program;  // under the build directory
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

Measured measure_local(const std::string& build, const std::string& dir,
                       const std::vector<Subject>& subjects) {
  const std::string req = request("");
  const sockaddr_un sa = unix_address(dir + "/module.sock");
  Measured m;
  std::string answer;
  for (const Subject& s : subjects) {
    Child server(spawn_lookup_server({build + "/" + s.program, dir + "/module.sock"}, s.env,
                                     dir + "/local.log"));
    const std::string got = local_exchange(sa, req);
    if (got.size() < 3 || got[0] != 0) die(s.program + " does not answer root");
    if (answer.empty()) answer = got;
    m.module_us.push_back(per_request_us([&] { return local_exchange(sa, req) == got; }));
  }
  m.response_size = answer.size();

  const sockaddr_un fsa = unix_address(dir + "/floor.sock");
  Child floor(fork_local_floor(dir + "/floor.sock", answer));
  m.floor_us = per_request_us([&] { return local_exchange(fsa, req) == answer; });
  return m;
}

Measured measure_udp(const std::string& build, const std::string& dir,
                     const std::vector<Subject>& subjects) {
  const std::string random = "\x01\x02\x03\x04\x05\x06\x07\x08";  // the library's default count
  const std::string req = request(random);
  Measured m;
  std::string answer;
  for (const Subject& s : subjects) {
    const uint16_t port = free_udp_port();
    Child server(spawn_lookup_server({build + "/" + s.program, "127.0.0.1", std::to_string(port)},
                                     s.env, dir + "/udp.log"));
    const sockaddr_in sa = loopback(port);
    const std::string got = udp_exchange(sa, req);
    if (got.size() < 3 || got[0] != 0) die(s.program + " does not answer root");
    if (answer.empty()) answer = got;
    m.module_us.push_back(per_request_us([&] { return udp_exchange(sa, req) == got; }));
  }
  m.response_size = answer.size();

  sockaddr_in bound;
  Child floor(fork_udp_floor(answer, &bound));
  m.floor_us = per_request_us([&] { return udp_exchange(bound, req) == answer; });
  return m;
}

// Four processes share the requests; each exits with the number of its failed exchanges (capped),
// or 255 when it ran out of time.
int load_run(const std::string& bin, const std::string& dir) {
  const std::string req = request("");
  const std::string path = dir + "/load.sock";
  Child server(spawn_lookup_server({bin + "/axo-unix-local", path}, {}, dir + "/load.log"));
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
  set_identity("servers_bench", dir);

  // Where the time goes: the system-account module as the machine's name service answers it,
  // the same module over the plain files alone, and the server with no account database.
  write_file(dir + "/passwd", read_file("/etc/passwd"));
  write_file(dir + "/group", read_file("/etc/group"));
  const std::vector<std::string> files_only = {"LD_PRELOAD=libnss_wrapper.so",
                                               "NSS_WRAPPER_PASSWD=" + dir + "/passwd",
                                               "NSS_WRAPPER_GROUP=" + dir + "/group"};
  const std::vector<Subject> local_subjects = {
      {"bin/axo-unix-local", "axo-unix-local", {}},
      {"bin/axo-unix-local", "  same, name service files only", files_only},
      {"test-bin/axo-fakeserve-local", "  server alone (test module, no database)", {}}};
  const std::vector<Subject> udp_subjects = {
      {"bin/axo-unix-udp", "axo-unix-udp", {}},
      {"bin/axo-unix-udp", "  same, name service files only", files_only},
      {"test-bin/axo-fakeserve-udp", "  server alone (test module, no database)", {}}};
  const Measured local = measure_local(argv[1], dir, local_subjects);
  const Measured udp = measure_udp(argv[1], dir, udp_subjects);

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
