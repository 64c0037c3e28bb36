// Local addresses to users: qmail's users database (users/cdb under the root), kept open and
// reopened when it changes, then the system's accounts. One set of state per process.
#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "axo/qmail.h"
#include "qmail/qmail-users-record.h"

namespace {

str users_path;
int users_fd = -1;
struct stat users_stat;
nub_cdb users_cdb;
// Nonzero when the database is there but could not be opened or read: its errno, reported by
// every lookup until the file changes.
int users_error;
str lname;
str account;

void close_db() {
  if (users_fd >= 0) {
    nub_cdb_free(&users_cdb);
    close(users_fd);
  }
  users_fd = -1;
  users_error = 0;
}

[[nodiscard]] int nomem() {
  errno = ENOMEM;
  return -1;
}

[[nodiscard]] bool set_text(str* s, std::string_view text) {
  return str_copyb(s, text.data(), static_cast<uint32_t>(text.size())) != 0;
}

// Failures of the system's account database, as against "no such account".
bool temporary(int error) {
  return error == ETXTBSY || error == EIO || error == ENOMEM || error == EMFILE ||
         error == ENFILE || error == EAGAIN;
}

[[nodiscard]] int system_account(qmail_user_entry* entry, const char* name, char dash) {
  errno = 0;
  const passwd* pw = getpwnam(name[0] != 0 ? name : "alias");
  if (pw == nullptr) return temporary(errno) ? -1 : 0;
  if (!str_copys(&entry->user, pw->pw_name) || !str_copys(&entry->homedir, pw->pw_dir) ||
      !str_copys(&entry->ext, ""))
    return nomem();
  entry->uid = pw->pw_uid;
  entry->gid = pw->pw_gid;
  entry->dash = dash;
  return 1;
}

}  // namespace

extern "C" {

int qmail_users_init(void) noexcept {
  if (!str_copy2s(&users_path, qmail_root, "/users/cdb")) return nomem();
  return qmail_users_reinit();
}

int qmail_users_reinit(void) noexcept {
  struct stat st;
  if (stat(users_path.s, &st) != 0) {
    const int error = errno;
    close_db();
    // A missing database means the system's accounts alone; one that is there but out of reach
    // is a failure, never a reason to answer from the wrong source.
    if (error != ENOENT && error != ENOTDIR) users_error = error;
    return 0;
  }
  if (users_fd >= 0) {
    if (st.st_ino == users_stat.st_ino && st.st_mtim.tv_sec == users_stat.st_mtim.tv_sec &&
        st.st_mtim.tv_nsec == users_stat.st_mtim.tv_nsec &&
        st.st_ctim.tv_sec == users_stat.st_ctim.tv_sec &&
        st.st_ctim.tv_nsec == users_stat.st_ctim.tv_nsec && st.st_size == users_stat.st_size)
      return 0;
    close_db();
  }
  users_error = 0;
  // Only a regular file, opened without waiting: a FIFO there must not hold the lookup.
  const int fd = open_regular(users_path.s, 0);
  if (fd < 0) {
    if (errno != ENOENT) users_error = errno;
    return 0;
  }
  // Read once into memory: every lookup until the file changes then costs no system call.
  if (fstat(fd, &users_stat) != 0 || !nub_cdb_load(&users_cdb, fd)) {
    users_error = errno != 0 ? errno : EPROTO;
    close(fd);
    return 0;
  }
  users_fd = fd;
  return 0;
}

int qmail_users_lookup(qmail_user_entry* entry, const char* name, char dash) noexcept {
  if (users_error != 0) {
    errno = users_error;
    return -1;
  }
  if (!str_copys(&lname, name)) return nomem();
  str_lower(&lname);
  if (users_fd < 0) return system_account(entry, lname.s, dash);

  if (!str_spliceb(&lname, 0, 0, "!", 1)) return nomem();
  if (lname.len > 1 && !str_catc(&lname, dash)) return nomem();
  const int found = nub_cdb_get(&users_cdb, &lname, &lname);
  if (found < 0) return -1;
  if (found == 0) {
    // Not in the database: the system's account of the name exactly as given.
    if (!str_copys(&lname, name)) return nomem();
    return system_account(entry, lname.s, dash);
  }

  axo::qmail::UserRecord record;
  if (!axo::qmail::decode_user_record(std::string_view(lname.s, lname.len), &record)) {
    errno = EDOM;
    return -1;
  }
  if (!set_text(&entry->user, record.user) || !set_text(&entry->homedir, record.homedir) ||
      !set_text(&entry->ext, record.ext))
    return nomem();
  entry->uid = record.uid;
  entry->gid = record.gid;
  entry->dash = record.dash;
  return 1;
}

int qmail_users_lookup_split(qmail_user_entry* entry, const char* name, str* local,
                             str* ext) noexcept {
  if (!str_copys(local, name) || !str_copys(ext, "")) return nomem();
  int r = qmail_users_lookup(entry, name, 0);
  if (r != 0) return r;
  if (!str_copy(&account, local)) return nomem();
  uint32_t i = account.len;
  while (i > 0) {
    const int64_t at = str_findprev(&account, '-', i - 1);
    if (at < 0) break;
    i = static_cast<uint32_t>(at);
    if (!str_copyb(local, account.s, i) || !str_copyb(ext, account.s + i + 1, account.len - i - 1))
      return nomem();
    r = qmail_users_lookup(entry, local->s, '-');
    if (r != 0) return r;
  }
  r = qmail_users_lookup(entry, "", '-');
  if (r != 1) return r;
  if (!str_copys(local, "") || !str_copy(ext, &account)) return nomem();
  return 1;
}

}  // extern "C"
