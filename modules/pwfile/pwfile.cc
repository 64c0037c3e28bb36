// axo-pwfile: accounts in a flat password file of seven-field lines, read anew for every lookup.
// The matched line is kept in one buffer and cut in place; the facts point into it until the next
// lookup. Passwords are compared by the method that AXO_PWFILE_PWCMP names.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "axo/module.h"
#include "pwcmp/pwcmp.h"
#include "modules/pwfile/pwfile_db.h"

extern "C" {
const char program[] = "axo-pwfile";
}

namespace {

using axo::pwfile::AccountLine;
using axo::pwfile::Match;

const char* path;       // AXO_PWFILE_PATH
str line;               // the last line read; after a lookup that found it, the account's line
char* stored;           // the stored password inside `line`, or null when the lookup found nothing
std::string_view rest;  // fields 3 to 7 inside `line`

// Ends a piece of `line` with a NUL in place of the separator after it, and returns its start.
char* cut(std::string_view piece) {
  const size_t start = static_cast<size_t>(piece.data() - line.s);
  line.s[start + piece.size()] = 0;
  return line.s + start;
}

// The stored password is needed once per request; in plain mode it is the password itself.
void forget_stored() {
  if (stored != nullptr) explicit_bzero(stored, strlen(stored));
}

}  // namespace

extern "C" {

int axo_module_init(void) noexcept {
  path = getenv("AXO_PWFILE_PATH");
  if (path == nullptr) {
    msg_error("AXO_PWFILE_PATH is not set", nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    return ERR_CONFIG;
  }
  const char* method = getenv("AXO_PWFILE_PWCMP");
  if (!pwcmp_start(method)) {
    msg_error("unable to start the comparison program ", method, nullptr, nullptr, nullptr, nullptr,
              1);
    return ERR_GENERAL;
  }
  return 0;
}

int axo_module_lookup(void) noexcept {
  const str& account = axo_module_credentials[CRED_ACCOUNT];
  if (account.len == 0) return ERR_NO_CREDENTIAL;
  stored = nullptr;

  ibuf file;
  if (!ibuf_open(&file, path, 0)) return ERR_IO;
  // A read that fails before the account was met says nothing about the account: that is "could
  // not check", not "no such account".
  int status = ERR_PERMANENT;
  AccountLine found;
  for (;;) {
    const int r = ibuf_getstr(&file, &line, '\n');
    if (r <= 0) {
      if (r < 0) status = ERR_IO;
      break;
    }
    const Match match =
        axo::pwfile::match_line(axo::pwfile::line_of(std::string_view(line.s, line.len)),
                                std::string_view(account.s, account.len), &found);
    if (match == Match::kOther) continue;
    if (match == Match::kFound) {
      cut(found.name);
      stored = cut(found.password);
      rest = found.rest;
      status = 0;
    }
    break;
  }
  iobuf_close(&file);
  // The buffer may still hold other accounts' lines beyond the one kept (or all of the last line
  // read, when none matched): their stored passwords are of no further use.
  if (line.s != nullptr) {
    const uint32_t keep = status == 0 ? line.len + 1 : 0;
    explicit_bzero(line.s + keep, line.size - keep);
  }
  return status;
}

int axo_module_authenticate(void) noexcept {
  const str& password = axo_module_credentials[CRED_PASSWORD];
  if (stored == nullptr) return ERR_PERMANENT;
  // Without a password the request may hold a response to a challenge (CRAM-MD5), which only the
  // plain method can check.
  if (password.len == 0) {
    const int status = axo::pwcmp::check_response(axo_module_credentials, stored);
    forget_stored();
    return status;
  }
  // The comparison sees the text up to its first NUL: a password that starts with one is empty.
  if (password.s[0] == 0) return ERR_NO_CREDENTIAL;
  const int r = pwcmp_check(password.s, stored);
  forget_stored();
  if (r < 0) return ERR_IO | ERR_FATAL;
  return r == 0 ? 0 : ERR_PERMANENT;
}

int axo_module_results(void) noexcept {
  forget_stored();
  axo::pwfile::Record record;
  const int status = axo::pwfile::parse_rest(rest, &record);
  if (status != 0) return status;
  axo_fact_username = line.s;
  axo_fact_userid = record.userid;
  axo_fact_groupid = record.groupid;
  axo_fact_realname = cut(record.realname);
  axo_fact_directory = cut(record.directory);
  axo_fact_shell = cut(record.shell);  // already ends the line
  axo_fact_groupname = nullptr;
  return 0;
}

void axo_module_stop(void) noexcept { pwcmp_stop(); }

}  // extern "C"
