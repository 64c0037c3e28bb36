// axo-boxkeep: virtual mailboxes hosted under qmail. The address resolves to the virtual domain's
// owner and an extension, the virtual user's name; the owner's password database (cdb) holds one
// record per virtual user. Process-wide state, one request at a time; the current directory
// moves to each request's owner's home and stays there.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string_view>

#include "axo/module.h"
#include "axo/nub.h"
#include "axo/qmail.h"
#include "modules/boxkeep/boxkeep_trace.h"
#include "modules/boxkeep/convert_password.h"
#include "modules/boxkeep/virtual_user.h"
#include "pwcmp/pwcmp.h"

using axo::boxkeep::trace;

extern "C" {
const char program[] = "axo-boxkeep";
// Rewrites the database with the presented password in plain form in the current user's records.
int convert_password(void) noexcept;
}

namespace {

constexpr std::string_view kPlainPrefix = "$0$";

// Configuration, read once.
const char* pwfile = "passwd.cdb";
str default_key;
bool lock_disabled = false;
bool autoconvert = false;

// The current request.
qmail_user_entry owner;
str domain;
str local;
str name;  // the virtual user's name: the address's extension, lower-cased
str record;
virtual_user entry;
str scratch;  // the comparison value of a password kept in plain form
str mailbox;

std::string_view view(const str& s) { return {s.s, s.len}; }

bool plain_form(const str& stored) { return view(stored).starts_with(kPlainPrefix); }

int out_of_scope(uint64_t value) {
  axo_module_fact_uint(FACT_OUTOFSCOPE, value);
  return ERR_PERMANENT;
}

int refuse() { return out_of_scope(0); }

// Reads the record under `key` into `record`: 1 found, 0 absent, -1 on a read error.
int get(int fd, const str& key) {
  nub_cdb db;
  if (!nub_cdb_init(&db, fd)) return -1;
  const int r = nub_cdb_get(&db, &key, &record);
  nub_cdb_free(&db);
  return r;
}

int lookup_virtuser() {
  const str& asked = axo_module_credentials[CRED_DOMAIN];
  axo::boxkeep::trace_quoted("lookup_virtuser", 71, "axo domain = '", view(asked), "'");
  const int found = qmail_lookup_axo(&owner, &domain, &local, &name);
  if (found == -1) return ERR_IO;
  if (found != 0) return out_of_scope(1);
  if (name.len == 0) return out_of_scope(1);  // the owner's own address
  str_lower(&name);
  if (chdir(owner.homedir.s) != 0) return ERR_IO;
  const int fd = open(pwfile, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? out_of_scope(1) : ERR_IO;
  int status = ERR_IO;
  int r = get(fd, name);
  if (r < 0) {
    trace("lookup_virtuser", 103, "cdb_get returned error");
  } else if (r > 0) {
    status = 0;
  } else {
    trace("lookup_virtuser", 107, "cdb_get failed");
    if (axo_module_lookup_secret == nullptr) {
      status = refuse();
    } else {
      // In lookup mode the default record stands for a user who has none of their own.
      r = get(fd, default_key);
      if (r < 0) {
        trace("lookup_virtuser", 113, "cdb_get returned error");
      } else if (r == 0) {
        trace("lookup_virtuser", 117, "cdb_get failed");
        status = refuse();
      } else {
        status = 0;
      }
    }
  }
  close(fd);
  return status;
}

// The presented credentials against a stored value in plain form: a password, or a response to
// a challenge (CRAM-MD5), which only a password held in plain form can answer.
int check_plain(const str& password, const str& stored) {
  if (password.len == 0)
    return axo::pwcmp::check_response(axo_module_credentials, stored.s + kPlainPrefix.size());
  if (!str_copyb(&scratch, kPlainPrefix.data(), kPlainPrefix.size()) ||
      !str_cat(&scratch, &password))
    return ERR_IO;  // never compare against a value that could not be built
  const int r = pwcmp_check(scratch.s, stored.s);
  explicit_bzero(scratch.s, scratch.len);
  if (r < 0) return ERR_IO | ERR_FATAL;
  return r == 0 ? 0 : ERR_PERMANENT;
}

}  // namespace

extern "C" {

int axo_module_init(void) noexcept {
  virtual_user_free(&entry);
  if (const char* v = getenv("BOXKEEP_PWFILE")) pwfile = v;
  const char* key = getenv("BOXKEEP_DEFAULT");
  if (!str_copys(&default_key, key != nullptr ? key : "+")) return ERR_GENERAL;
  lock_disabled = getenv("BOXKEEP_LOCK_DISABLED") != nullptr;
  autoconvert = getenv("BOXKEEP_AUTOCONVERT") != nullptr;
  axo::boxkeep::trace_on(getenv("DEBUG") != nullptr);
  if (!str_copys(&domain, "") || !str_copys(&local, "") || !str_copys(&name, ""))
    return ERR_GENERAL;
  // Passwords kept in plain form go through the plain comparison, which also answers
  // challenge-response credentials.
  if (!pwcmp_start("plain")) return ERR_GENERAL;
  if (qmail_lookup_init() != 0) return ERR_IO;
  return 0;
}

int axo_module_lookup(void) noexcept {
  const int status = lookup_virtuser();
  if (status != 0) return status;
  if (!virtual_user_decode(&entry, &name, &record)) {
    trace("axo_module_lookup", 103, "Could not import virtual password data");
    return ERR_IO;
  }
  return 0;
}

int axo_module_authenticate(void) noexcept {
  const str& password = axo_module_credentials[CRED_PASSWORD];
  if (password.len == 0 && axo_module_credentials[CRED_RESPONSE].len == 0) return ERR_NO_CREDENTIAL;
  // The comparisons see the text up to its first NUL: a password that starts with one is empty.
  if (password.len != 0 && password.s[0] == 0) return ERR_NO_CREDENTIAL;
  if (lock_disabled && entry.enabled == 0) {
    trace("axo_module_authenticate", 119, "Mailbox is disabled");
    return refuse();
  }
  const str& stored = entry.password;
  if (stored.len < 3) {
    trace("axo_module_authenticate", 124, "Encoded password is too short");
    return refuse();
  }
  int status = ERR_PERMANENT;
  if (plain_form(stored)) {
    status = check_plain(password, stored);
  } else if (password.len == 0) {
    return ERR_NO_CREDENTIAL;  // a response cannot be checked against a hash
  } else {
    // MD5-crypt, the other crypt schemes and Argon2.
    const int r = axo::pwcmp::crypt_check(password.s, stored.s);
    if (r < 0) return ERR_IO;  // nothing was checked: never "wrong password"
    status = r == 0 ? 0 : ERR_PERMANENT;
  }
  if (status == ERR_PERMANENT) {
    trace("axo_module_authenticate", 150, "authentication denied");
    return refuse();
  }
  if (status != 0) return status;
  if (!autoconvert || plain_form(stored) || password.len == 0) return 0;
  return convert_password();
}

int axo_module_results(void) noexcept {
  if (!str_copy(&mailbox, &owner.homedir) ||
      !path_merge(&mailbox, entry.mailbox.s != nullptr ? entry.mailbox.s : ""))
    return ERR_IO;
  axo_fact_username = entry.name.s;
  axo_fact_sys_username = owner.user.s;
  axo_fact_userid = owner.uid;
  axo_fact_groupid = owner.gid;
  axo_fact_sys_directory = owner.homedir.s;
  axo_fact_directory = mailbox.s;
  axo_fact_mailbox = mailbox.s;
  axo_fact_domain = domain.s;
  axo_fact_realname = nullptr;
  axo_fact_shell = nullptr;
  return 0;
}

void axo_module_stop(void) noexcept {}

int convert_password(void) noexcept {
  return axo::boxkeep::convert_database(pwfile, &name, &axo_module_credentials[CRED_PASSWORD]);
}

}  // extern "C"
