// The transports' exchange patterns and their floor servers, shared by the benchmarks so that a
// floor measured in one table is the same floor as in another. Child processes are kept in a list
// so that a failed run stops them on the way out.
#include "bench/bench_support.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace axo::bench {

namespace {

// Gives each transport an exchange that makes one fresh connection, socket or process per call,
// and a matching server forked from this program. Benchmarks wrap such an exchange in a function
// returning bool and hand it to the timing loops, which keep the fastest round. Process ids
// returned by the starting functions have to be put into a Child, because die() stops only what is
// in the shared list. Listening sockets are bound before the fork, so a forked server can be
// addressed as soon as its starting function returns.
std::string program_name = "bench";
// Empty until set_identity() is called, and die() then removes nothing.
std::string temporary;
std::vector<pid_t> children;

// Blocks until the process has gone, so pid must be a child not yet reaped.
void stop(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

[[noreturn]] void local_floor_server(int listener, const std::string& answer) {
  char buf[512];
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    size_t got = 0;
    ssize_t n;
    // Reading ends at the client's half-close or when 512 bytes have arrived, whichever comes
    // first.
    while (got < sizeof buf && (n = read(fd, buf + got, sizeof buf - got)) > 0)
      got += static_cast<size_t>(n);
    // The empty branch only uses up the result: a failed write ends this exchange and the loop
    // goes on to the next client.
    if (write(fd, answer.data(), answer.size()) < 0) {
    }
    close(fd);
  }
}

[[noreturn]] void udp_floor_server(int fd, const std::string& answer) {
  char buf[512];
  for (;;) {
    sockaddr_in from;
    socklen_t len = sizeof from;
    if (recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) continue;
    std::string reply = answer;
    // The request's second byte is a length, and that many bytes from offset 2 replace those at
    // the same place in the answer. With a length of 8, bytes 2 to 9 are copied, so the canned
    // answer must be at least 10 bytes long.
    memcpy(reply.data() + 2, buf + 2, static_cast<unsigned char>(buf[1]));
    sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

}  // namespace

void set_identity(const std::string& name, const std::string& temp_dir) {
  program_name = name;
  temporary = temp_dir;
}

void die(const std::string& what) {
  // Printed before the children are stopped, since kill and waitpid may change errno.
  fprintf(stderr, "%s: %s: %s\n", program_name.c_str(), what.c_str(), strerror(errno));
  // exit() does not run the destructors of main's local Child objects, so the list stands in for
  // them.
  for (pid_t pid : children) stop(pid);
  children.clear();
  if (!temporary.empty()) std::filesystem::remove_all(temporary);
  exit(2);
}

Child::Child(pid_t pid) : pid_(pid) { children.push_back(pid); }

Child::~Child() {
  stop(pid_);
  // Once reaped, the process id can be given to another process, so it must not stay in the list.
  std::erase(children, pid_);
}

pid_t spawn_server(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& log, int log_fd) {
  std::vector<std::string> env_strings = env;
  std::vector<char*> envp, args;
  // The pointers refer into env_strings, which must not change or go before the spawn.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = argv;
  for (auto& s : copy) args.push_back(s.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // O_TRUNC drops the log of an earlier run, whose start-up line would otherwise be taken for this
  // server's.
  posix_spawn_file_actions_addopen(&fa, log_fd, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0)
    die("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    // The log is reopened on each pass and only its first line is compared; a line still half
    // written does not match and is read again 5 ms later.
    std::ifstream f(log);
    std::string line;
    if (std::getline(f, line) && line == "Starting.") return pid;
    if (Clock::now() > deadline) {
      // No Child holds this process yet, so die() would not stop it.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      die("server did not start: " + argv[0]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<std::string> in_own_autogroup(const std::vector<std::string>& argv) {
  const char* nice = getenv("AXO_BENCH_AUTOGROUP_NICE");
  if (nice == nullptr) return argv;
  // The shell takes the first word after the script as $0 and the rest as $@, so argv runs
  // unchanged. Through exec the server keeps the process id that was spawned, which is the one
  // Child later signals.
  std::vector<std::string> wrapped = {
      "/usr/bin/setsid", "/bin/sh", "-c",
      "echo " + std::string(nice) + " > /proc/self/autogroup && exec \"$0\" \"$@\""};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

double exchanges_per_second(const std::function<bool()>& exchange, int clients, double seconds) {
  int pipes[2];
  if (pipe(pipes) != 0) die("pipe");
  const auto start = Clock::now();
  // Fixed before the first fork, so that all clients stop at the same moment however late they
  // started.
  const auto end = start + std::chrono::duration<double>(seconds);
  std::vector<pid_t> pids;
  for (int c = 0; c < clients; ++c) {
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      uint32_t ok = 0;
      while (Clock::now() < end) ok += exchange();
      (void)!write(pipes[1], &ok, sizeof ok);
      // _exit skips the exit handlers and the output buffers copied from the parent.
      _exit(0);
    }
    pids.push_back(pid);
  }
  // With the parent's write end open, the reading loop below would never see the end of the pipe.
  close(pipes[1]);
  uint64_t total = 0;
  uint32_t ok;
  while (read(pipes[0], &ok, sizeof ok) == sizeof ok) total += ok;
  close(pipes[0]);
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  // Divides by the time really taken, since exchanges under way at the deadline still finish and
  // count: 4 clients with 1000 each in 2.5 s give 1600.
  return static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - start).count();
}

std::string command_exchange(const std::string& program, const std::string& request,
                             char* const* envp, int* status) {
  int in[2], out[2];
  // Close-on-exec keeps the program from inheriting the spare pipe ends; the copies made by dup2
  // as descriptors 0 and 1 stay open.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, envp) != 0)
    die("cannot start " + program);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  // Leaves the program as the only writer, so that its exit ends the reading loop.
  close(out[1]);
  if (write(in[1], request.data(), request.size()) != static_cast<ssize_t>(request.size()))
    die("write to " + program);
  close(in[1]);
  std::string response;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) response.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int wstatus;
  // Waits only after the output is drained, because a program blocked on a full pipe would not
  // exit.
  waitpid(pid, &wstatus, 0);
  if (status != nullptr) *status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return response;
}

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  // Copies the terminator too when it fits; a longer path is cut, and the zeroed last byte ends
  // it.
  memcpy(sa.sun_path, path.c_str(), std::min(path.size() + 1, sizeof sa.sun_path - 1));
  return sa;
}

std::string local_exchange(const sockaddr_un& address, const std::string& request) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  std::string response;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()) &&
      shutdown(fd, SHUT_WR) == 0) {
    char buf[512];
    size_t got = 0;
    ssize_t n;
    // Keeps at most 512 bytes of the response.
    while (got < sizeof buf && (n = read(fd, buf + got, sizeof buf - got)) > 0)
      got += static_cast<size_t>(n);
    response.assign(buf, got);
  }
  close(fd);
  return response;
}

pid_t fork_local_server(const std::string& path, int backlog,
                        const std::function<void(int listener)>& serve) {
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un sa = unix_address(path);
  if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(listener, backlog) != 0)
    die("server socket " + path);
  const pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    serve(listener);
    // Keeps the child out of the caller's code should serve return.
    _exit(0);
  }
  close(listener);
  return pid;
}

pid_t fork_local_floor(const std::string& path, const std::string& answer) {
  return fork_local_server(path, 1, [&](int listener) { local_floor_server(listener, answer); });
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

uint16_t free_udp_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose, and getsockname reads the choice back.
  sockaddr_in sa = loopback(0);
  socklen_t len = sizeof sa;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    die("no free UDP port");
  close(fd);
  return ntohs(sa.sin_port);
}

std::string udp_exchange(const sockaddr_in& address, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  std::string response;
  if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&address),
             sizeof address) == static_cast<ssize_t>(request.size())) {
    pollfd p = {fd, POLLIN, 0};
    // Datagrams can be lost, so the wait is bounded; a timeout leaves the response empty.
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

pid_t fork_udp_floor(const std::string& answer, sockaddr_in* address) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in any = loopback(0);
  socklen_t len = sizeof *address;
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(address), &len) != 0)
    die("floor UDP socket");
  const pid_t pid = fork();
  if (pid < 0) die("fork");
  // Never returns, so the child does not reach the lines below.
  if (pid == 0) udp_floor_server(fd, answer);
  close(fd);
  return pid;
}

// With no rounds it only warms up and returns 1e99. A failure's -1 is below any time, so callers
// can carry it through std::min and test once at the end.
double per_request_us(const std::function<bool()>& exchange, int warmup, int requests, int rounds) {
  for (int i = 0; i < warmup; ++i)
    if (!exchange()) return -1;
  double best = 1e99;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    for (int i = 0; i < requests; ++i)
      if (!exchange()) return -1;
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    // Two rounds of 3000 calls taking 12000 and 9000 us average 4 and 3, and 3 is kept.
    best = std::min(best, us / requests);
  }
  return best;
}

std::vector<double> interleaved(const std::vector<std::function<bool()>>& calls, int warmup,
                                int requests, int rounds) {
  std::vector<double> best(calls.size(), 1e99);
  for (int round = 0; round < rounds; ++round)
    for (size_t i = 0; i < calls.size(); ++i) {
      // One round per call, so that the functions alternate; the outer loop keeps the minimum.
      const double us = per_request_us(calls[i], round == 0 ? warmup : 0, requests, 1);
      if (us < 0) die("a call failed while measuring");
      best[i] = std::min(best[i], us);
    }
  return best;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& content) {
  // The temporary stream is closed at the end of the statement, so a process started next finds
  // the content written.
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace axo::bench
