// The password conversion: one pass over the records of the old database, one cdb writer for the
// new one. Plain-text passwords pass through the record buffers; they are wiped before release.
// Every way out of a conversion that did not finish removes its temporary file; the stops that
// the process controls are held back until then.
#include "modules/boxkeep/convert_password.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "axo/protocol.h"
#include "modules/boxkeep/virtual_user.h"
#include "util/fd.h"

namespace axo::boxkeep {

void (*convert_before_replace)(const char*) = nullptr;

namespace {

using axo::util::UniqueFd;

constexpr uint32_t kHeaderSize = 2048;
constexpr uint32_t kBufferSize = 1 << 16;

// Why a conversion did not happen, for its one line; null: the text of errno.
constexpr const char* kSystemError = nullptr;
constexpr const char* kLink = "it is a symbolic link";
constexpr const char* kLocked = "another program holds its lock";
constexpr const char* kChanged = "it changed while it was converted";
constexpr const char* kDamaged = "it is damaged";
constexpr const char* kRecord = "the user's record could not be rewritten";
constexpr const char* kNulInPassword = "the password holds a NUL byte";

void report(const char* database, const char* why) {
  msg_error("unable to convert a password in ", database, why != nullptr ? ": " : nullptr, why,
            nullptr, nullptr, why == nullptr);
}

uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void wipe(str* s) {
  if (s->s != nullptr) explicit_bzero(s->s, s->size);
}

void wipe_free(str* s) {
  wipe(s);
  str_free(s);
}

// Stops asked for while the conversion runs take effect when it is over, after its temporary
// file is gone or in place. A write past the file size limit fails instead of ending the process.
class StopsDeferred {
 public:
  StopsDeferred() {
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, &mask_);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &xfsz_);
  }
  ~StopsDeferred() {
    sigaction(SIGXFSZ, &xfsz_, nullptr);
    sigprocmask(SIG_SETMASK, &mask_, nullptr);
  }
  StopsDeferred(const StopsDeferred&) = delete;
  StopsDeferred& operator=(const StopsDeferred&) = delete;

 private:
  sigset_t mask_;
  struct sigaction xfsz_;
};

// The temporary file of one conversion: removed when it goes, unless it was put in place.
class TempFile {
 public:
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
    if (name_.s != nullptr && !kept_) unlink(name_.s);
    str_free(&name_);
  }
  [[nodiscard]] bool create(const char* database) {
    fd_ = path_mktemp(database, &name_);
    return fd_ >= 0;
  }
  int fd() const { return fd_; }
  const char* name() const { return name_.s; }
  void kept() { kept_ = true; }

 private:
  int fd_ = -1;
  str name_ = {};
  bool kept_ = false;
};

// The record `data` of user `name` with its password replaced by "$0$" + password.
[[nodiscard]] bool convert_record(const str* name, const str* password, str* data) {
  virtual_user user = {};
  bool ok = virtual_user_decode(&user, name, data) && str_copys(&user.password, "$0$") &&
            str_catb(&user.password, password->s, password->len) &&
            virtual_user_encode(&user, data);
  wipe(&user.password);
  virtual_user_free(&user);
  return ok;
}

// The same file, unchanged since `before` was taken.
[[nodiscard]] bool same_file(const struct stat& before, const struct stat& now) {
  return before.st_dev == now.st_dev && before.st_ino == now.st_ino &&
         before.st_size == now.st_size && before.st_mtim.tv_sec == now.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == now.st_mtim.tv_nsec;
}

// Copies every record of `in` (positioned after the header) up to `end` into the writer. Null
// when all were copied and the reading stopped exactly at `end`; else why not (kSystemError
// with errno set).
[[nodiscard]] const char* copy_records(ibuf* in, uint32_t end, nub_cdb_make* out,
                                       const str* name, const str* password) {
  str key = {};
  str data = {};
  const char* why = nullptr;
  while (why == nullptr && ibuf_tell(in) < end) {
    unsigned char lengths[8];
    int r = ibuf_read(in, reinterpret_cast<char*>(lengths), sizeof lengths);
    if (r != 1) {
      why = r == 0 ? kDamaged : kSystemError;
      break;
    }
    const uint32_t keylen = le32(lengths);
    const uint32_t datalen = le32(lengths + 4);
    // Lengths that run past the records are damage; they must not decide what is allocated.
    if (ibuf_tell(in) + static_cast<uint64_t>(keylen) + datalen > end) {
      why = kDamaged;
      break;
    }
    if (!str_alloc(&key, keylen) || !str_alloc(&data, datalen)) {
      errno = ENOMEM;
      why = kSystemError;
      break;
    }
    r = ibuf_read(in, key.s, keylen);
    if (r == 1) r = ibuf_read(in, data.s, datalen);
    if (r != 1) {
      why = r == 0 ? kDamaged : kSystemError;
      break;
    }
    key.len = keylen;
    key.s[keylen] = 0;
    data.len = datalen;
    data.s[datalen] = 0;
    if (str_diff(&key, name) == 0 && !convert_record(name, password, &data)) why = kRecord;
    if (why == nullptr && nub_cdb_make_add(out, key.s, key.len, data.s, data.len) != 0)
      why = kSystemError;
  }
  if (why == nullptr && ibuf_tell(in) != end) why = kDamaged;
  const int error = errno;
  str_free(&key);
  wipe_free(&data);
  errno = error;
  return why;
}

// Removes the temporary files that conversions of `database` left behind: names that
// path_mktemp makes from it ("passwd.cdb.tmp4711.0271006752") whose process is gone. Called
// under the database's lock, which every conversion takes before it makes such a file.
void remove_stale(const char* database) {
  const char* slash = strrchr(database, '/');
  const std::string_view base = slash != nullptr ? slash + 1 : database;
  str dir = {};
  const bool named = slash == nullptr ? str_copys(&dir, ".")
                                      : str_copyb(&dir, database,
                                                  slash == database
                                                      ? 1
                                                      : static_cast<uint32_t>(slash - database));
  DIR* d = named ? opendir(dir.s) : nullptr;
  str_free(&dir);
  if (d == nullptr) return;
  while (const dirent* e = readdir(d)) {
    std::string_view rest = e->d_name;
    if (!rest.starts_with(base) || !rest.substr(base.size()).starts_with(".tmp")) continue;
    rest.remove_prefix(base.size() + 4);
    uint64_t pid = 0;
    const char* after = strtou(rest.data(), &pid);
    if (after == rest.data() || *after != '.' || pid == 0 || pid > 0x7fffffff) continue;
    const char* random = after + 1;
    uint64_t ignored = 0;
    const char* end = strtou(random, &ignored);
    if (end == random || *end != 0) continue;
    if (static_cast<pid_t>(pid) == getpid()) continue;
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    (void)unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
}

}  // namespace

bool convert_database(const char* database, const str* name, const str* password) noexcept {
  // A password that holds a NUL byte has no plain form that reads back whole.
  if (password->len != 0 && memchr(password->s, 0, password->len) != nullptr) {
    report(database, kNulInPassword);
    return false;
  }
  const StopsDeferred deferred;
  // The database itself, never a link to it: a copy put in place of a link would hide every
  // later change of the file that the link names.
  const UniqueFd db(open_regular(database, O_NOFOLLOW));
  if (!db.valid()) {
    report(database, errno == ELOOP ? kLink : kSystemError);
    return false;
  }
  if (flock(db.get(), LOCK_EX | LOCK_NB) != 0) {
    report(database, errno == EWOULDBLOCK ? kLocked : kSystemError);
    return false;
  }
  // The file locked must still be the one at the path: an administrator's replacement made
  // before the lock was taken wins.
  struct stat before = {}, now = {};
  if (fstat(db.get(), &before) != 0 || lstat(database, &now) != 0) {
    report(database, kSystemError);
    return false;
  }
  if (!same_file(before, now)) {
    report(database, kChanged);
    return false;
  }
  remove_stale(database);

  TempFile temp;
  if (!temp.create(database)) {
    report(database, kSystemError);
    return false;
  }
  nub_cdb_make out;
  if (nub_cdb_make_start(&out, temp.fd()) != 0) {
    report(database, kSystemError);
    return false;
  }
  // A descriptor of the buffer's own; the lock stays with `db` and its open file.
  const int copy_fd = fcntl(db.get(), F_DUPFD_CLOEXEC, 0);
  ibuf in;
  const char* why = kSystemError;
  if (copy_fd >= 0 && ibuf_fdopen(&in, copy_fd, kBufferSize)) {
    unsigned char header[kHeaderSize];
    const int r = ibuf_read(&in, reinterpret_cast<char*>(header), kHeaderSize);
    if (r == 1)
      why = copy_records(&in, le32(header), &out, name, password);
    else
      why = r == 0 ? kDamaged : kSystemError;
    const int error = errno;
    iobuf_close(&in);
    errno = error;
  }
  bool complete = why == nullptr;
  int error = errno;
  // Finished whether or not the copy was complete, so that the writer holds nothing afterwards.
  if (nub_cdb_make_finish(&out) != 0 && complete) {
    complete = false;
    error = errno;
  }
  // On disk before it is put in place, so that a crash cannot leave a short database behind;
  // readable by the owner alone until then, as it holds passwords in plain form.
  if (complete && (fsync(temp.fd()) != 0 || fchown(temp.fd(), before.st_uid, before.st_gid) != 0 ||
                   fchmod(temp.fd(), before.st_mode & 07777) != 0)) {
    complete = false;
    error = errno;
  }
  if (!complete) {
    errno = error;
    report(database, why != nullptr ? why : kSystemError);
    return false;
  }
  if (convert_before_replace != nullptr) convert_before_replace(database);
  // Someone else's change to the database since it was opened wins over this copy.
  if (lstat(database, &now) != 0 || !same_file(before, now)) {
    report(database, kChanged);
    return false;
  }
  if (rename(temp.name(), database) != 0) {
    report(database, kSystemError);
    return false;
  }
  temp.kept();
  return true;
}

}  // namespace axo::boxkeep
