// Owners for what one exchange holds: a descriptor, a child process, the ignored SIGPIPE. Each
// gives its resource back when it goes, so that no path of an exchange leaves one behind.
#ifndef AXO_CLIENT_CLIENT_FD_H
#define AXO_CLIENT_CLIENT_FD_H

#include <errno.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace axo::client {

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

// A child process that is reaped by id, never by a wait for any child: the caller's other
// children and their exit statuses are none of our business. A child still running when its
// owner goes is asked to stop (SIGTERM) and reaped.
class Child {
 public:
  Child() = default;
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int ignored;
    reap(&ignored);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void adopt(pid_t pid) { pid_ = pid; }
  // Waits for the child to end; true with its wait status.
  [[nodiscard]] bool wait(int* status) { return reap(status); }

 private:
  bool reap(int* status) {
    pid_t r;
    while ((r = waitpid(pid_, status, 0)) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return r > 0;
  }
  pid_t pid_ = -1;
};

// Ignores SIGPIPE for as long as it lives, so that a module that went away makes a write fail
// instead of ending the caller; the caller's disposition comes back afterwards.
class SigpipeIgnored {
 public:
  SigpipeIgnored() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    saved_ = sigaction(SIGPIPE, &ignore, &previous_) == 0;
  }
  ~SigpipeIgnored() {
    if (saved_) sigaction(SIGPIPE, &previous_, nullptr);
  }
  SigpipeIgnored(const SigpipeIgnored&) = delete;
  SigpipeIgnored& operator=(const SigpipeIgnored&) = delete;

 private:
  struct sigaction previous_ = {};
  bool saved_ = false;
};

}  // namespace axo::client

#endif
