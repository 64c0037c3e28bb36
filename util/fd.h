// Owners for descriptors and child processes, and the start of a program over two pipes: what
// the command transport and the password comparison program both need. Header only, so that each
// library carries its own copy and libnub's C interface stays as it is.
#ifndef AXO_UTIL_FD_H
#define AXO_UTIL_FD_H

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

extern char** environ;

namespace axo::util {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and tells whether that worked. Linux releases the descriptor even when close
  // reports EINTR, so that is no failure.
  [[nodiscard]] bool close() {
    const int fd = release();
    return fd < 0 || ::close(fd) == 0 || errno == EINTR;
  }

 private:
  int fd_ = -1;
};

// A child process that is reaped by its id, never by a wait for any child: the caller's other
// children and their exit statuses are none of our business. A child still running when its
// owner goes is asked to stop (SIGTERM) and reaped.
class Child {
 public:
  Child() = default;
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int ignored;
    (void)reap(&ignored, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void adopt(pid_t pid) { pid_ = pid; }
  bool running() const { return pid_ > 0; }
  // Waits for the child to end (with WUNTRACED, also to stop); true with its wait status.
  [[nodiscard]] bool wait(int* status, int options = 0) { return reap(status, options); }

 private:
  bool reap(int* status, int options) {
    pid_t r;
    while ((r = waitpid(pid_, status, options)) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return r > 0;
  }
  pid_t pid_ = -1;
};

// A close-on-exec pipe whose ends both lie above descriptor 2: when the caller runs with 0, 1 or
// 2 closed, an end placed there would be overwritten while a child's 0 and 1 are set up.
[[nodiscard]] inline bool make_pipe(UniqueFd* read_end, UniqueFd* write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd& end : ends) {
    if (end.get() > 2) continue;
    const int moved = fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    end.reset(moved);
  }
  *read_end = std::move(ends[0]);
  *write_end = std::move(ends[1]);
  return true;
}

enum class Signals { kInherit, kFresh };

// Starts `program` (searched along PATH when it has no slash) with the name alone as its argument
// vector, `environment` (the process's own unless another is given), `input` as its descriptor 0
// and `output` as its descriptor 1. Descriptor 2 is passed on; every descriptor from 3 up is closed
// in the child, also those that the caller opened without close-on-exec (a mail server's open files
// are none of a module's business). kFresh starts it with SIGPIPE at its default and no signal
// blocked, as a program of its own expects; kInherit passes the caller's dispositions on. Returns 0
// or the error number of the failure (a program that cannot be executed leaves no child).
[[nodiscard]] inline int spawn_piped(const char* program, int input, int output, Signals signals,
                                     Child* child, char* const* environment = environ) {
  posix_spawn_file_actions_t actions;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) return rc;
  posix_spawnattr_t attr;
  rc = posix_spawnattr_init(&attr);
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  rc = posix_spawn_file_actions_adddup2(&actions, input, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, output, 1);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0 && signals == Signals::kFresh) {
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    rc = posix_spawnattr_setsigdefault(&attr, &defaults);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0)
      rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  if (rc == 0) {
    char* argv[] = {const_cast<char*>(program), nullptr};
    pid_t pid;
    rc = posix_spawnp(&pid, program, &actions, &attr, argv, environment);
    if (rc == 0) child->adopt(pid);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace axo::util

#endif
