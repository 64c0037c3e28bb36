// Password comparison: plain, crypt, or a comparison program that runs beside the module for its
// whole life. The program is one child shared by every check; each check is one strict
// write-then-read exchange over its two pipes. Process-wide state, one check at a time.
#include "modules/pwcmp/pwcmp.h"

#include <crypt.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <utility>

#include "util/secret.h"

extern char** environ;

namespace axo::pwcmp {
namespace {

// A descriptor with one owner, closed when the owner lets go of it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

enum class Method { kNone, kPlain, kCrypt, kProgram };

Method method = Method::kNone;
// The comparison program's input and output. Both stay closed when the program could not be
// executed, so that every check fails the way it would against a program that has gone.
UniqueFd to_program;
UniqueFd from_program;
pid_t program_pid = -1;

struct crypt_data crypt_work;  // large: kept out of the stack, wiped after every use


// Moves a descriptor above the standard ones, so that placing the child's two pipe ends on 0 and 1
// can never overwrite one with the other (a process started with 0 or 1 closed gets them there).
[[nodiscard]] bool lift(UniqueFd* fd) {
  if (fd->get() > 2) return true;
  const int moved = fcntl(fd->get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd->reset(moved);
  return true;
}

[[nodiscard]] bool make_pipe(UniqueFd* read_end, UniqueFd* write_end) {
  int fd[2];
  if (pipe2(fd, O_CLOEXEC) != 0) return false;
  UniqueFd r(fd[0]), w(fd[1]);
  if (!lift(&r) || !lift(&w)) return false;
  *read_end = std::move(r);
  *write_end = std::move(w);
  return true;
}

// Starts the program with `input` as its descriptor 0 and `output` as its descriptor 1; every
// other descriptor of ours is close-on-exec. Returns 0 or the error number of the failure.
[[nodiscard]] int spawn(const char* name, int input, int output, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) return rc;
  posix_spawnattr_t attr;
  rc = posix_spawnattr_init(&attr);
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  // The program starts with the signal state a fresh process expects, not with what the module
  // inherited from its client (which ignores SIGPIPE).
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  rc = posix_spawn_file_actions_adddup2(&actions, input, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, output, 1);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  char* argv[] = {const_cast<char*>(name), nullptr};
  if (rc == 0) rc = posix_spawnp(pid, name, &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

[[nodiscard]] bool start_program(const char* name) {
  UniqueFd program_in, to, from, program_out;
  if (!make_pipe(&program_in, &to) || !make_pipe(&from, &program_out)) return false;
  pid_t pid = -1;
  const int rc = spawn(name, program_in.get(), program_out.get(), &pid);
  // Only a process that could not be made fails the start. A program that cannot be executed
  // is reported by the first check, as if it had started and ended at once.
  if (rc == EAGAIN || rc == ENOMEM) {
    errno = rc;
    return false;
  }
  method = Method::kProgram;
  if (rc != 0) return true;
  to_program = std::move(to);
  from_program = std::move(from);
  program_pid = pid;
  return true;  // the child's ends close here: the program holds the only copies
}

// While it lives, a write to a pipe that has no reader fails with EPIPE and leaves no SIGPIPE
// behind, whatever the process's disposition of the signal: the signal is blocked, and one that
// our write raised is taken back before the old mask returns.
class QuietSigpipe {
 public:
  QuietSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    blocked_ = sigprocmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  QuietSigpipe(const QuietSigpipe&) = delete;
  QuietSigpipe& operator=(const QuietSigpipe&) = delete;
  ~QuietSigpipe() {
    if (!blocked_) return;
    const int saved = errno;
    if (!was_pending_) {
      const struct timespec now = {0, 0};
      while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    sigprocmask(SIG_SETMASK, &old_, nullptr);
    errno = saved;
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
  bool blocked_ = false;
};

// Writes every byte of the pieces, continuing after short writes.
[[nodiscard]] bool write_all(int fd, struct iovec* piece, int count) {
  QuietSigpipe quiet;
  while (count > 0) {
    const ssize_t n = writev(fd, piece, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    size_t done = static_cast<size_t>(n);
    while (count > 0 && done >= piece->iov_len) {
      done -= piece->iov_len;
      ++piece;
      --count;
    }
    if (count > 0) {
      piece->iov_base = static_cast<char*>(piece->iov_base) + done;
      piece->iov_len -= done;
    }
  }
  return true;
}

[[nodiscard]] int program_check(const char* password, const char* stored) {
  if (to_program.get() < 0 || from_program.get() < 0) return -1;
  // Password and stored value, each with its NUL, in one go: the program wakes once per check.
  struct iovec pieces[2] = {{const_cast<char*>(password), strlen(password) + 1},
                            {const_cast<char*>(stored), strlen(stored) + 1}};
  if (!write_all(to_program.get(), pieces, 2)) return -1;
  unsigned char answer;
  ssize_t n;
  do n = read(from_program.get(), &answer, 1);
  while (n < 0 && errno == EINTR);
  if (n != 1) return -1;
  return answer == 0 ? 0 : 1;
}

void release() {
  if (method == Method::kProgram) {
    // The end of its input tells the program to finish; then it is reaped.
    to_program.reset();
    from_program.reset();
    if (program_pid > 0) {
      int status;
      while (waitpid(program_pid, &status, WUNTRACED) < 0 && errno == EINTR) {
      }
    }
    program_pid = -1;
  }
  method = Method::kNone;
}

}  // namespace

bool crypt_matches(const char* password, const char* hash) noexcept {
  // No result means a setting that crypt cannot use ("*", "!", an unknown scheme): nothing can
  // match it.
  const char* computed = crypt_rn(password, hash, &crypt_work, sizeof crypt_work);
  const bool match = computed != nullptr && axo::util::same_secret(computed, hash);
  explicit_bzero(&crypt_work, sizeof crypt_work);
  return match;
}

}  // namespace axo::pwcmp

extern "C" {

int pwcmp_start(const char* name) noexcept {
  using namespace axo::pwcmp;
  release();
  if (name == nullptr || name[0] == 0 || strcmp(name, "plain") == 0) {
    method = Method::kPlain;
    return 1;
  }
  if (strcmp(name, "crypt") == 0) {
    method = Method::kCrypt;
    return 1;
  }
  return start_program(name) ? 1 : 0;
}

int pwcmp_check(const char* password, const char* stored) noexcept {
  using namespace axo::pwcmp;
  switch (method) {
    case Method::kPlain:
      return axo::util::same_secret(password, stored) ? 0 : 1;
    case Method::kCrypt:
      return axo::pwcmp::crypt_matches(password, stored) ? 0 : 1;
    case Method::kProgram:
      return program_check(password, stored);
    case Method::kNone:
      break;
  }
  return -1;
}

void pwcmp_stop() noexcept { axo::pwcmp::release(); }

}  // extern "C"
