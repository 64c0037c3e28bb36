// What a process start costs, beside the floors measured in the same run:
//   1. command mode: axo-pwfile over a one-line password file against a minimal C program
//      spawned over two pipes that answers the same number of bytes;
//   2. a checkpassword login: axo-checkpassword asking a long-running axo-pwfile-local and then
//      running /bin/true, against a minimal C program that does the same with a local-socket floor
//      server (the C child start plus the local-socket floor).
// Each row gives the time per login (a low percentile, the subjects timed in turn login by login
// so that a busy moment of the machine falls on all of them), and per start the page faults (the kernel's
// count for the child), the system calls (strace -f -c) and the instructions (callgrind) when
// those tools are installed: counts that the machine's load does not disturb.
// AXO_BENCH_BEFORE=OTHER-BUILD adds that build's programs as further rows (before and after a
// change, in one run).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "axo/protocol.h"
#include "bench/bench_support.h"

namespace {

using axo::bench::Clock;
using axo::bench::die;

constexpr double kTarget = 1.1;
constexpr int kLogins = 1000;   // per subject
constexpr int kPercentile = 10;  // the time a subject is given: this percentile of its logins

// One child: the argument list, its environment, what its standard input and descriptor 3 hold.
struct Start {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string input;
  std::string fd3;
};

struct Finished {
  int status = -1;
  std::string out;
  long minor_faults = 0;
};

bool has_tool(const char* name) {
  const std::string probe = std::string("command -v ") + name + " > /dev/null 2>&1";
  return system(probe.c_str()) == 0;
}

// Runs the child to its end: input written, output read to its end, reaped with its own counts.
Finished run(const Start& s) {
  int in[2], out[2], extra[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die("pipe");
  if (!s.fd3.empty() && pipe2(extra, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (extra[0] >= 0) posix_spawn_file_actions_adddup2(&fa, extra[0], 3);
  std::vector<char*> argv, envp;
  for (const auto& a : s.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : s.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0)
    die("cannot start " + s.argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  if (extra[0] >= 0) {
    close(extra[0]);
    if (write(extra[1], s.fd3.data(), s.fd3.size()) != static_cast<ssize_t>(s.fd3.size()))
      die("write to " + s.argv[0]);
    close(extra[1]);
  }
  if (!s.input.empty() &&
      write(in[1], s.input.data(), s.input.size()) != static_cast<ssize_t>(s.input.size()))
    die("write to " + s.argv[0]);
  close(in[1]);
  Finished f;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) f.out.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int wstatus;
  struct rusage usage;
  if (wait4(pid, &wstatus, 0, &usage) != pid) die("wait4");
  f.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  f.minor_faults = usage.ru_minflt;
  return f;
}

// The same start under a tool that writes its report to `report`.
Start under(const std::vector<std::string>& tool, const std::string& report, Start s) {
  std::vector<std::string> argv = tool;
  for (auto& a : argv)
    if (const size_t at = a.find("REPORT"); at != std::string::npos) a.replace(at, 6, report);
  argv.insert(argv.end(), s.argv.begin(), s.argv.end());
  s.argv = argv;
  return s;
}

// System calls of one start and of everything it runs in its place, by strace; -1 without strace.
long system_calls(const Start& s, const std::string& dir) {
  static const bool present = has_tool("strace");
  if (!present) return -1;
  const std::string report = dir + "/strace.txt";
  Start traced = under({"/usr/bin/env", "strace", "-f", "-qq", "-c", "-o", "REPORT", "--"}, report, s);
  traced.env.push_back("PATH=/usr/bin:/bin");
  run(traced);
  // The last line: "100.00  seconds  usecs/call  calls  errors  total".
  const std::string text = axo::bench::read_file(report);
  const size_t at = text.rfind("100.00");
  if (at == std::string::npos) return -1;
  long fields[4] = {};
  double seconds;
  if (sscanf(text.c_str() + at, "100.00 %lf %ld %ld", &seconds, &fields[0], &fields[1]) == 3)
    return fields[1];
  if (sscanf(text.c_str() + at, "100.00 %lf %ld", &seconds, &fields[0]) == 2) return fields[0];
  return -1;
}

// Instructions of one start up to its end or its exec of another program, by callgrind; -1
// without valgrind.
long instructions(const Start& s, const std::string& dir) {
  static const bool present = has_tool("valgrind");
  if (!present) return -1;
  const std::string report = dir + "/callgrind.txt";
  Start counted = under({"/usr/bin/env", "valgrind", "--tool=callgrind",
                         "--callgrind-out-file=/dev/null", "--log-file=REPORT"},
                        report, s);
  counted.env.push_back("PATH=/usr/bin:/bin");
  run(counted);
  const std::string text = axo::bench::read_file(report);
  const size_t at = text.find("Collected : ");
  return at == std::string::npos ? -1 : atol(text.c_str() + at + 12);
}

struct Subject {
  std::string label;
  Start start;
  Start counted;  // the start whose instructions are counted (one that ends without an exec)
  std::string want;
  bool floor = false;
  double best_us = 1e18;
  long faults = 0;
  long calls = 0;
  long instr = 0;
};

// Logins are timed one by one with the subjects in turn, so that a busy moment of the machine
// falls on all of them alike; each subject's time is a low percentile of its logins, the cost of
// a start that nothing else disturbed.
void measure(std::vector<Subject>& subjects, const std::string& dir) {
  for (Subject& s : subjects) {
    const Finished f = run(s.start);
    if (f.status != 0 || f.out != s.want)
      die(s.label + ": unexpected answer (status " + std::to_string(f.status) + ")");
  }
  std::vector<std::vector<double>> times(subjects.size());
  std::vector<long> faults(subjects.size());
  for (int i = 0; i < kLogins; ++i) {
    for (size_t k = 0; k < subjects.size(); ++k) {
      const auto begin = Clock::now();
      faults[k] += run(subjects[k].start).minor_faults;
      times[k].push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
  }
  for (size_t k = 0; k < subjects.size(); ++k) {
    std::sort(times[k].begin(), times[k].end());
    subjects[k].best_us = times[k][times[k].size() * kPercentile / 100];
    subjects[k].faults = faults[k] / kLogins;
  }
  for (Subject& s : subjects) {
    s.calls = system_calls(s.start, dir);
    s.instr = instructions(s.counted, dir);
  }
}

std::string count(long value) { return value < 0 ? "-" : std::to_string(value); }

void print(const char* title, const std::vector<Subject>& subjects) {
  printf("%s\n", title);
  printf("%-44s %9s %7s %8s %9s %12s\n", "", "us/login", "ratio", "faults", "syscalls",
         "instructions");
  double floor_us = 0;
  for (const Subject& s : subjects)
    if (s.floor) floor_us = s.best_us;
  for (const Subject& s : subjects) {
    const double ratio = s.best_us / floor_us;
    printf("%-44s %9.1f %6.2fx %8s %9s %12s %s\n", s.label.c_str(), s.best_us, ratio,
           count(s.faults).c_str(), count(s.calls).c_str(), count(s.instr).c_str(),
           s.floor ? "" : ratio <= kTarget ? "met" : "MISSED");
  }
  printf("\n");
}

std::string item(int number, const std::string& value) {
  return std::string(1, static_cast<char>(number)) + std::string(1, static_cast<char>(value.size())) +
         value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: start-bench BUILD_DIR\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string build = argv[1];
  std::vector<std::pair<std::string, std::string>> trees = {{"this build", build}};
  if (const char* before = getenv("AXO_BENCH_BEFORE"); before != nullptr && before[0] != 0)
    trees.push_back({std::string("before: ") + before, before});
  char pattern[] = "/tmp/axo-start-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) die("mkdtemp");
  const std::string dir = pattern;
  axo::bench::set_identity("start-bench", dir);
  // The adapter takes on the account's identity and home before it runs the program: this
  // user's own, or nobody's with / as home when the benchmark runs as root.
  const std::string uid = std::to_string(getuid() == 0 ? 65534 : getuid());
  const std::string gid = std::to_string(getuid() == 0 ? 65534 : getgid());
  axo::bench::write_file(dir + "/passwd", "alice:s3cret:" + uid + ":" + gid + ":Alice:/:/bin/sh\n");
  const std::vector<std::string> env = {"AXO_PWFILE_PATH=" + dir + "/passwd", "PATH=/usr/bin:/bin"};

  // 1. Command mode.
  const std::string request = std::string("\x02\x00", 2) + item(CRED_ACCOUNT, "alice") +
                              item(CRED_PASSWORD, "s3cret") + std::string(1, '\0');
  const Finished answer = run({{build + "/bin/axo-pwfile"}, env, request, ""});
  if (answer.status != 0 || answer.out.size() < 3) die("axo-pwfile does not accept alice");
  const std::string floor_command = build + "/bench/floor-command";
  const Start floor_start = {{floor_command},
                             {"FLOOR_SIZE=" + std::to_string(answer.out.size())},
                             request,
                             ""};
  std::vector<Subject> command = {
      {"floor: C child over two pipes", floor_start, floor_start,
       std::string(answer.out.size(), '\0'), true}};
  for (const auto& [label, tree] : trees) {
    const Start s = {{tree + "/bin/axo-pwfile"}, env, request, ""};
    command.push_back({"axo-pwfile, " + label, s, s, answer.out});
  }
  measure(command, dir);
  print("1. command mode: axo-pwfile, one-line file, plain password, per login", command);

  // 2. checkpassword in front of a long-running module.
  const std::string login = std::string("alice\0s3cret\0" "0\0", 15);
  const std::string module_sock = dir + "/pwfile.sock";
  axo::bench::Child module(
      axo::bench::spawn_server({build + "/bin/axo-pwfile-local", module_sock}, env,
                               dir + "/pwfile.log"));
  // The floor server answers what the module answers to the adapter's request.
  const std::string reply = axo::bench::local_exchange(
      axo::bench::unix_address(module_sock),
      std::string("\x02\x08" "abcdefgh", 10) + item(CRED_ACCOUNT, "alice") +
          item(CRED_PASSWORD, "s3cret") + std::string(1, '\0'));
  if (reply.size() < 3 || reply[0] != 0) die("axo-pwfile-local does not accept alice");
  const std::string floor_sock = dir + "/floor.sock";
  axo::bench::Child floor_server(axo::bench::fork_local_floor(floor_sock, reply));
  const std::string missing = dir + "/no-such-program";
  const std::string floor_checkpassword = build + "/bench/floor-checkpassword";
  std::vector<Subject> login_rows = {
      {"floor: C child + local-socket floor",
       {{floor_checkpassword, floor_sock, "/bin/true"}, {}, "", login},
       {{floor_checkpassword, floor_sock, missing}, {}, "", login},
       "",
       true}};
  for (const auto& [label, tree] : trees) {
    const std::string adapter = tree + "/bin/axo-checkpassword";
    login_rows.push_back({"axo-checkpassword, " + label,
                          {{adapter, "axo-local:" + module_sock, "/bin/true"}, {}, "", login},
                          {{adapter, "axo-local:" + module_sock, missing}, {}, "", login},
                          ""});
  }
  measure(login_rows, dir);
  print("2. axo-checkpassword running /bin/true against axo-pwfile-local, per login\n"
        "   (instructions: up to the exec of the program)",
        login_rows);

  printf("us/login: the %dth percentile of %d logins each, taken in turn; target: at most %.1fx\n"
         "the floor; faults, system calls (strace -f) and instructions (callgrind) per start\n",
         kPercentile, kLogins, kTarget);
  axo::bench::set_identity("start-bench", "");
  std::string rm = "rm -rf " + dir;
  (void)!system(rm.c_str());
  return 0;
}
