/*
 * Gives the client tests their peers and their leak checks. A command module is a symlink whose
 * behaviour is set by files beside it, named by the link's path plus a suffix, so a test writes
 * those files before the exchange and reads the recorded ones after it. The local server runs on a
 * thread and hands its results over through plain members, which are to be read after a join. The
 * UDP module is a separate process that reports its port through a pipe and its traffic through
 * files.
 */
#include "tests/client/client_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace axo::test {

Facts required_facts() { return {{1, "alice"}, {2, "1001"}, {3, "100"}, {5, "/home/alice"}}; }

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that a byte such as 0xe9 gives the indexes 14 and 9 and not a negative one.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The link must not exist yet, or create_symlink throws: names have to differ within one
// directory.
FakeModule::FakeModule(const TempDir& dir, const std::string& name) : path_(dir / name) {
  std::filesystem::create_symlink(test_bin("canned-module"), path_);
}

void FakeModule::respond(const std::string& bytes) const { write_file(path_ + ".response", bytes); }
void FakeModule::echo() const { write_file(path_ + ".echo", ""); }
void FakeModule::exit_with(int status) const {
  write_file(path_ + ".exit", std::to_string(status));
}
void FakeModule::die_by(int signal) const { write_file(path_ + ".signal", std::to_string(signal)); }
// The request file tells whether the module ran; a test that reuses a fake removes it first.
bool FakeModule::called() const { return std::filesystem::exists(path_ + ".request"); }
std::string FakeModule::request() const { return read_file(path_ + ".request"); }
std::string FakeModule::seen(const std::string& what) const {
  return read_file(path_ + "." + what);
}

std::vector<int> open_fds() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  // The listing itself holds a descriptor, which is left out so that two calls can be compared.
  while (const dirent* e = readdir(dir))
    if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(dir)) fds.push_back(atoi(e->d_name));
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

std::vector<int> inheritable_fds() {
  std::vector<int> fds;
  for (int fd : open_fds())
    if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) fds.push_back(fd);
  return fds;
}

bool has_children() {
  siginfo_t info;
  // With WNOHANG the call succeeds while children are still running and fails when there are none.
  // WNOWAIT leaves an exited child to be reaped by its owner.
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// The result travels as text because a test failure recorded in the child would be lost with it.
std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string result = body();
    if (write(fds[1], result.data(), result.size()) < 0) _exit(1);
    // _exit skips the exit handlers and stdio buffers that the child copied from the test process.
    _exit(0);
  }
  // While the parent held this end, the read loop below would never see the end of the stream.
  // Reading comes before waitpid so that a result larger than the pipe cannot block the child.
  close(fds[1]);
  std::string result;
  char buf[1024];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status;
  waitpid(pid, &status, 0);
  return result;
}

int local_listen(const std::string& path, int backlog) {
  sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  // The path needs room for its final NUL as well.
  if (path.size() >= sizeof sa.sun_path) return -1;
  memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 &&
      (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, backlog) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

LocalServer::LocalServer(const std::string& path, Answer answer, bool hold_open, int connections) {
  // Listening starts before the thread does, so a client may connect as soon as the constructor
  // returns.
  listener_ = local_listen(path, 1);
  if (listener_ < 0) throw std::runtime_error("cannot listen on " + path);
  std::future<void> released = release_.get_future();
  thread_ =
      std::thread([this, answer, hold_open, connections, released = std::move(released)]() mutable {
        for (int k = 0; k < connections; ++k) {
          const int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
          // stop() shuts the listener down, which makes accept fail and ends the thread before all
          // connections were served.
          if (conn < 0) return;
          ++accepted_;
          // Cleared for each connection, so that the getters describe the last one.
          request_.clear();
          saw_end_ = false;
          // One deadline for the whole request: a client that sends a byte now and then does not
          // extend it.
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p = {conn, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[1024];
            const ssize_t n = read(conn, buf, sizeof buf);
            if (n <= 0) {
              // Set on an orderly end of the stream, not on a read error or when the time ran out.
              saw_end_ = n == 0;
              break;
            }
            request_.append(buf, static_cast<size_t>(n));
          }
          const std::string reply = answer(request_);
          // An empty answer closes the connection without a byte.
          if (!reply.empty()) {
            [[maybe_unused]] const ssize_t sent = write(conn, reply.data(), reply.size());
          }
          if (hold_open)
            timed_out_ = released.wait_for(std::chrono::seconds(10)) == std::future_status::timeout;
          close(conn);
        }
      });
}

LocalServer::~LocalServer() {
  // After release() the promise is already satisfied and set_value throws; otherwise this frees a
  // thread that holds a connection.
  try {
    release_.set_value();
  } catch (const std::future_error&) {
  }
  stop();
  // Closed after the join, since the thread uses the descriptor until then.
  close(listener_);
}

void LocalServer::stop() {
  // Wakes a thread that waits for a connection that is not coming.
  shutdown(listener_, SHUT_RDWR);
  join();
}

bool LocalServer::release() {
  // May be called once: a second set_value would throw.
  release_.set_value();
  join();
  return !timed_out_;
}

void LocalServer::join() {
  if (thread_.joinable()) thread_.join();
}

UdpModule::UdpModule(const TempDir& dir, int drop, int status, const std::string& facts_hex)
    : log_(dir / ("udp-" + std::to_string(drop) + "-" + std::to_string(status))) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> args = {test_bin("fake-udp"), std::to_string(drop), log_,
                                   std::to_string(status), facts_hex};
  std::vector<char*> argv;
  // The pointers refer into args, which must not grow or go away before the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // Leaves the child as the only writer, so that one that dies early ends the read below instead
  // of blocking it.
  close(out[1]);
  // The module prints its port and a newline once it is up; waiting for that line means that
  // requests can be sent right after construction.
  std::string line;
  char c;
  while (rc == 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  if (rc != 0 || line.empty()) throw std::runtime_error("the fake UDP module did not start");
  port_ = std::stoi(line);
}

UdpModule::~UdpModule() {
  kill(pid_, SIGTERM);
  int status;
  // Reaps the process, so that has_children() does not count it later.
  waitpid(pid_, &status, 0);
}

int UdpModule::received() const {
  // An empty log counts as no datagrams, because stoi would throw on it.
  const std::string count = read_file(log_);
  return count.empty() ? 0 : std::stoi(count);
}

std::string UdpModule::last_request() const { return read_file(log_ + ".request"); }

}  // namespace axo::test
