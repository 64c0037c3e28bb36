// axo-unix: the operating system's own accounts. The account comes from the password database,
// the hash from the password field or, when that holds "x", from the shadow database; the
// supplementary groups from a walk of the group database. No configuration of its own.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <paths.h>
#include <pwd.h>
#include <shadow.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "axo/module.h"
#include "pwcmp/pwcmp.h"

extern "C" {
const char program[] = "axo-unix";
}

namespace {

str name;              // the lower-cased account name of the request
struct passwd* entry;  // the system library's entry, valid until its next call
char* groupname;       // our copy, which axo_fact_groupname points to

// True for the errors with which the C library says "no such entry" after a database lookup; any
// other (no descriptors or memory left, a database that cannot be read) means "could not tell".
bool no_such_entry(int error) {
  return error == 0 || error == ENOENT || error == ESRCH || error == EBADF || error == EPERM;
}

// The stored hash of the entry: its password field, or its shadow entry's when the field is "x".
// Returns 0 with *hash set, ERR_PERMANENT when the account has no shadow entry, ERR_IO when the
// shadow database cannot be read.
[[nodiscard]] int stored_hash(const char** hash) {
  if (strcmp(entry->pw_passwd, "x") != 0) {
    *hash = entry->pw_passwd;
    return 0;
  }
  // Whether this process may read the shadow file at all is asked first, with the ids that the
  // read would use: when it may not, the lookup answers as if the account had no entry, and some
  // name-service sources even supply locked stand-ins ("!*" for root and nobody). Either would
  // read as "no", where the truth is "could not check".
  if (faccessat(AT_FDCWD, _PATH_SHADOW, R_OK, AT_EACCESS) != 0 && errno != ENOENT) return ERR_IO;
  errno = 0;
  const struct spwd* shadow = getspnam(entry->pw_name);
  if (shadow != nullptr && shadow->sp_pwdp != nullptr) {
    *hash = shadow->sp_pwdp;
    return 0;
  }
  return no_such_entry(errno) ? ERR_PERMANENT : ERR_IO;
}

}  // namespace

extern "C" {

int axo_module_init(void) noexcept { return 0; }

int axo_module_lookup(void) noexcept {
  const str& account = axo_module_credentials[CRED_ACCOUNT];
  if (account.len == 0) return ERR_NO_CREDENTIAL;
  // The name ends at its first NUL; only A to Z change, as the module never selects a locale.
  if (!str_copys(&name, account.s)) return ERR_IO;
  str_lower(&name);

  errno = 0;
  entry = getpwnam(name.s);
  if (entry == nullptr) return no_such_entry(errno) ? ERR_PERMANENT : ERR_IO;
  return entry->pw_passwd == nullptr ? ERR_PERMANENT : 0;
}

int axo_module_authenticate(void) noexcept {
  const str& password = axo_module_credentials[CRED_PASSWORD];
  if (password.len == 0) return ERR_NO_CREDENTIAL;
  const char* hash = nullptr;
  const int status = stored_hash(&hash);
  if (status != 0) return status;
  const int r = axo::pwcmp::crypt_check(password.s, hash);
  if (r < 0) return ERR_IO;  // nothing was checked: never "wrong password"
  return r == 0 ? 0 : ERR_PERMANENT;
}

int axo_module_results(void) noexcept {
  char* comma = strchr(entry->pw_gecos, ',');
  if (comma != nullptr) *comma = 0;
  axo_fact_realname = entry->pw_gecos;
  axo_fact_username = entry->pw_name;
  axo_fact_userid = entry->pw_uid;
  axo_fact_groupid = entry->pw_gid;
  axo_fact_directory = entry->pw_dir;
  axo_fact_shell = entry->pw_shell;

  axo_module_fact_uint(FACT_SUPP_GROUPID, entry->pw_gid);
  free(groupname);
  groupname = nullptr;
  axo_fact_groupname = nullptr;

  setgrent();
  while (const struct group* g = getgrent()) {
    if (g->gr_gid == entry->pw_gid) {
      // The last group carrying the primary id names it; a failed copy leaves the fact out.
      free(groupname);
      groupname = strdup(g->gr_name);
      axo_fact_groupname = groupname;
      continue;
    }
    for (char** member = g->gr_mem; *member != nullptr; ++member)
      if (strcmp(*member, entry->pw_name) == 0) {
        axo_module_fact_uint(FACT_SUPP_GROUPID, g->gr_gid);
        break;
      }
  }
  endgrent();
  return 0;
}

void axo_module_stop(void) noexcept {}

}  // extern "C"
