// The request's account and domain to a qmail user, the way qmail would deliver the address:
// domain to local-part prefix, then the local address to a user and extension. Reads the module
// library's credential slots; one lookup at a time.
#include <errno.h>
#include <stdlib.h>

#include "axo/module.h"
#include "axo/qmail.h"

namespace {

const char* missingdomain;  // null: a domain not delivered here is not looked up
const char* missinguser = "alias";
str prefix;
str fullname;

[[nodiscard]] int nomem() {
  errno = ENOMEM;
  return -1;
}

}  // namespace

extern "C" {

int qmail_lookup_init(void) noexcept {
  if (qmail_init() != 0 || qmail_users_init() != 0 || qmail_domains_init() != 0) return -1;
  missingdomain = getenv("AXO_QMAIL_MISSINGDOMAIN");
  if (missingdomain != nullptr && missingdomain[0] == 0) missingdomain = "localhost";
  const char* user = getenv("AXO_QMAIL_MISSINGUSER");
  missinguser = user != nullptr && user[0] != 0 ? user : "alias";
  return 0;
}

int qmail_lookup_axo(qmail_user_entry* entry, str* domain, str* local, str* ext) noexcept {
  str* given = &axo_module_credentials[CRED_DOMAIN];
  if (given->len == 0 && !str_copys(given, qmail_envnoathost)) return ERR_IO;
  if (qmail_users_reinit() != 0 || qmail_domains_reinit() != 0) return -1;

  const int delivered = qmail_domains_lookup(given, domain, &prefix);
  if (delivered < 0) return -1;
  if (delivered == 1) {
    str_truncate(&fullname, 0);
    if (prefix.len != 0 && (!str_copy(&fullname, &prefix) || !str_catc(&fullname, '-')))
      return nomem();
    // The account as the client sent it, up to its first NUL: qmail's users are matched without
    // regard to case, but the system's accounts are not.
    if (!str_cats(&fullname, axo_module_credentials[CRED_ACCOUNT].s)) return nomem();
  } else {
    if (missingdomain == nullptr) return 1;
    if (!str_copys(domain, missingdomain) || !str_copys(&fullname, missinguser)) return nomem();
  }
  // An empty fullname still needs its text, as a name handed on below.
  if (fullname.s == nullptr && !str_alloc(&fullname, 0)) return nomem();

  const int found = qmail_users_lookup_split(entry, fullname.s, local, ext);
  if (found < 0) return -1;
  return found == 0 ? 2 : 0;
}

}  // extern "C"
