// Password comparison: plain, crypt, or a comparison program that runs beside the module for its
// whole life. The program is one child shared by every check; each check is one strict
// write-then-read exchange over its two pipes. Process-wide state, one check at a time. The
// system's crypt library is loaded on the first crypt check, so that plain checks and lookups
// start without it.
#include "pwcmp/pwcmp.h"

#include <crypt.h>
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <utility>

#include "pwcmp/pwcmp_argon2.h"
#include "util/fd.h"
#include "util/lazy_library.h"
#include "util/secret.h"

namespace axo::pwcmp {
namespace {

using axo::util::Child;
using axo::util::UniqueFd;

enum class Method { kNone, kPlain, kCrypt, kProgram };

Method method = Method::kNone;
// The comparison program's input and output. Both stay closed when the program could not be
// executed, so that every check fails the way it would against a program that has gone.
// Declared first so that it goes last at exit: the program sees the end of its input before it
// is asked to stop and waited for.
Child program;
UniqueFd to_program;
UniqueFd from_program;

struct crypt_data crypt_work;  // large: kept out of the stack, wiped after every use
axo::util::LazyLibrary crypt_library(AXO_CRYPT_SONAME);

[[nodiscard]] bool start_program(const char* name) {
  UniqueFd program_in, to, from, program_out;
  if (!axo::util::make_pipe(&program_in, &to) || !axo::util::make_pipe(&from, &program_out))
    return false;
  // The program starts with the signal state a fresh process expects, not with what the module
  // inherited from its client (which ignores SIGPIPE).
  const int rc = axo::util::spawn_piped(name, program_in.get(), program_out.get(),
                                        axo::util::Signals::kFresh, &program);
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
    // The end of its input tells the program to finish; then it is reaped (or found stopped).
    to_program.reset();
    from_program.reset();
    int status;
    if (program.running()) (void)program.wait(&status, WUNTRACED);
  }
  method = Method::kNone;
}

}  // namespace

int crypt_check(const char* password, const char* hash) noexcept {
  if (is_argon2(hash)) return argon2_check(password, hash);
  auto* hash_with = crypt_library.function<decltype(crypt_rn)>("crypt_rn");
  if (hash_with == nullptr) return -1;
  // No result means a setting that crypt cannot use ("*", "!", an unknown scheme): nothing can
  // match it.
  const char* computed = hash_with(password, hash, &crypt_work, sizeof crypt_work);
  const bool match = computed != nullptr && axo::util::same_secret(computed, hash);
  explicit_bzero(&crypt_work, sizeof crypt_work);
  return match ? 0 : 1;
}

bool stores_plain() noexcept { return method == Method::kPlain; }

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
      return axo::pwcmp::crypt_check(password, stored);
    case Method::kProgram:
      return program_check(password, stored);
    case Method::kNone:
      break;
  }
  return -1;
}

void pwcmp_stop() noexcept { axo::pwcmp::release(); }

}  // extern "C"
