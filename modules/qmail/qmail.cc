// axo-qmail: whether qmail delivers the request's address here, and to which user. A lookup
// module: it holds no passwords, so every authentication is a configuration error. Per-request
// state is process-wide and overwritten by each request.
#include "axo/qmail.h"

#include <errno.h>
#include <stdlib.h>

#include <string_view>

#include "axo/module.h"
#include "modules/qmail/qmail_identity.h"
#include "modules/qmail/qmail_lookaside.h"

extern "C" {
const char program[] = "axo-qmail";
}

namespace {

qmail_user_entry user;
str domain;
str local;
str ext;
str dotpath;  // the .qmail file found by the last check, empty when none was read
str dottext;
str lookaside;   // AXO_QMAIL_LOOKASIDE with its spaces made NUL; empty when unset
int check_mode;  // 0: off; ERR_PERMANENT: a refused check means "no"; ERR_IO: it means failure

int out_of_scope(unsigned value) {
  axo_module_fact_uint(FACT_OUTOFSCOPE, value);
  return ERR_PERMANENT;
}

// The .qmail file found, whole, into dottext: only a regular file, and nothing waits on the way.
// -1 with errno set when it cannot be read.
[[nodiscard]] int read_dotfile() {
  const int fd = open_regular(dotpath.s, 0);
  if (fd < 0 || !ibuf_fdreadclose(fd, &dottext)) return -1;
  return 1;
}

// The .qmail check and, when the lookaside list needs it, the read of the file found, both under
// the user's identity when the check mode asks for it: a file the user cannot reach does not
// count for the user, whether it was looked for or read.
[[nodiscard]] int check_dotfile() {
  str_truncate(&dotpath, 0);
  str_truncate(&dottext, 0);
  if (check_mode != 0) {
    const int status =
        axo::qmail::identity_become(static_cast<uid_t>(user.uid), static_cast<gid_t>(user.gid));
    if (status != 0) return status;
  }
  int found = qmail_dotfile_exists(&user, ext.s, &dotpath);
  // An entry without a dash accepts the bare address without any file: there is nothing to read.
  if (found == 1 && lookaside.len != 0 && user.dash != 0 && dotpath.len != 0)
    found = read_dotfile();
  const int error = errno;
  if (check_mode != 0) {
    const int status = axo::qmail::identity_restore();
    if (status != 0) return status;
  }
  if (found < 0) {
    if (error == EACCES && check_mode == ERR_PERMANENT) return out_of_scope(0);
    return ERR_IO;
  }
  if (found == 0) return out_of_scope(0);
  return 0;
}

}  // namespace

extern "C" {

int axo_module_init(void) noexcept {
  if (qmail_lookup_init() != 0) {
    msg_error("unable to read the qmail configuration under ", qmail_root, nullptr, nullptr,
              nullptr, nullptr, 1);
    return ERR_IO;
  }
  if (const char* list = getenv("AXO_QMAIL_LOOKASIDE"); list != nullptr) {
    if (!str_copys(&lookaside, list)) return ERR_IO | ERR_FATAL;
    str_subst(&lookaside, ' ', 0);
  }
  if (const char* mode = getenv("AXO_QMAIL_CHECK_PERMS"); mode != nullptr && mode[0] != 0) {
    check_mode = mode[0] == '-' ? ERR_PERMANENT : ERR_IO;
    if (!axo::qmail::identity_save()) return ERR_IO;
  }
  return 0;
}

int axo_module_lookup(void) noexcept {
  const int r = qmail_lookup_axo(&user, &domain, &local, &ext);
  if (r == 1) return out_of_scope(1);
  if (r < 0) return ERR_IO;
  if (r != 0) return out_of_scope(0);

  const int status = check_dotfile();
  if (status != 0 || lookaside.len == 0) return status;
  if (axo::qmail::delivers_to_lookaside(std::string_view(dottext.s, dottext.len),
                                        std::string_view(lookaside.s, lookaside.len)))
    return out_of_scope(1);
  return 0;
}

int axo_module_authenticate(void) noexcept { return ERR_CONFIG; }

int axo_module_results(void) noexcept {
  axo_fact_username = user.user.s;
  axo_fact_sys_username = user.user.s;
  axo_fact_userid = user.uid;
  axo_fact_groupid = user.gid;
  axo_fact_directory = user.homedir.s;
  axo_fact_sys_directory = user.homedir.s;
  axo_fact_mailbox = user.homedir.s;
  axo_fact_domain = domain.s;
  axo_fact_realname = nullptr;
  axo_fact_shell = nullptr;
  axo_fact_groupname = nullptr;
  return 0;
}

void axo_module_stop(void) noexcept {}

}  // extern "C"
