// Exports the facts of the last successful authentication for the program that runs next.
// Reads the fact variables and the library's fact reader, whichever protocol it speaks.
#include <stdlib.h>

#include "axo/client_common.h"

namespace {

// A number that never occurs: asking for it makes the next lookup start at the first fact.
constexpr int kRewind = -1;

// Sets `name` when the fact is present; a missing fact leaves the variable as it was.
[[nodiscard]] bool put(const char* name, const char* value) {
  return value == nullptr || setenv(name, value, 1) == 0;
}

// Ids are written in full: cutting one to 32 bits could turn a large id into another, even 0.
[[nodiscard]] bool put_number(const char* name, uint64_t value) {
  char digits[32];
  digits[fmt_udec(digits, value)] = 0;
  return setenv(name, digits, 1) == 0;
}

// GIDS: the supplementary group ids in the order of the response, joined by ",". Unset when the
// response has none; a failure when one is not a number.
[[nodiscard]] bool put_groups() {
  str gids = {};
  uint64_t gid;
  int status;
  bool ok = true;
  (void)axo_client_fact_uint(kRewind, &gid);
  while ((status = axo_client_fact_uint(FACT_SUPP_GROUPID, &gid)) == 0)
    if (!(gids.len == 0 || str_catc(&gids, ',')) || !str_catu(&gids, gid)) ok = false;
  (void)axo_client_fact_uint(kRewind, &gid);
  if (status != ERR_NO_FACT) ok = false;
  if (ok && gids.len != 0) ok = setenv("GIDS", gids.s, 1) == 0;
  str_free(&gids);
  return ok;
}

}  // namespace

extern "C" int axo_client_setenv(void) noexcept {
  return put("USER", axo_fact_username) && put_number("UID", axo_fact_userid) &&
         put_number("GID", axo_fact_groupid) && put("NAME", axo_fact_realname) &&
         put("HOME", axo_fact_directory) && put("SHELL", axo_fact_shell) &&
         put("GROUP", axo_fact_groupname) && put("DOMAIN", axo_fact_domain) &&
         put("MAIL", axo_fact_mailbox) && put("MAILBOX", axo_fact_mailbox) &&
         put("MAILDIR", axo_fact_mailbox) && put_groups();
}
