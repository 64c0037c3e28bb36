// A module whose every answer is chosen by its environment, for tests of the module library:
//   FAKE_INIT, FAKE_LOOKUP, FAKE_AUTH, FAKE_RESULTS   the status each callback returns (default 0)
//   FAKE_PASSWORD      when set, authentication compares the password with it (else 100)
//   FAKE_OUTOFSCOPE    when set, the lookup adds FACT_OUTOFSCOPE with this value
//   FAKE_SHELL         the shell fact (absent when unset)
//   FAKE_REALNAME_ENV  the real-name fact is the value of the variable this names (absent when
//                      that is unset): what the module inherited from its caller
//   FAKE_STOP_FILE     the stop callback appends "stop\n" to this file
// The results carry the account as user name, and FACT_SUPP_GROUPID facts with the number of
// request bytes received and the lengths of the eight credential slots.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "axo/module.h"

extern "C" {
const char program[] = "fake-module";
}

namespace {
int env_status(const char* name) {
  const char* v = getenv(name);
  return v == nullptr ? 0 : atoi(v);
}
}  // namespace

extern "C" {

int axo_module_init(void) noexcept { return env_status("FAKE_INIT"); }

int axo_module_lookup(void) noexcept {
  if (const char* v = getenv("FAKE_OUTOFSCOPE")) axo_module_fact_str(FACT_OUTOFSCOPE, v);
  return env_status("FAKE_LOOKUP");
}

int axo_module_authenticate(void) noexcept {
  if (const char* want = getenv("FAKE_PASSWORD")) {
    const str& given = axo_module_credentials[CRED_PASSWORD];
    if (given.len != strlen(want) || memcmp(given.s, want, given.len) != 0) return ERR_PERMANENT;
  }
  return env_status("FAKE_AUTH");
}

int axo_module_results(void) noexcept {
  axo_fact_username = axo_module_credentials[CRED_ACCOUNT].s;
  axo_fact_userid = 1000;
  axo_fact_groupid = 100;
  axo_fact_directory = "/home/fake";
  axo_fact_shell = getenv("FAKE_SHELL");
  if (const char* name = getenv("FAKE_REALNAME_ENV")) axo_fact_realname = getenv(name);
  axo_module_fact_uint(FACT_SUPP_GROUPID, axo_module_inbuflen);
  for (const str& slot : axo_module_credentials) axo_module_fact_uint(FACT_SUPP_GROUPID, slot.len);
  return env_status("FAKE_RESULTS");
}

void axo_module_stop(void) noexcept {
  if (const char* path = getenv("FAKE_STOP_FILE")) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (write(fd, "stop\n", 5) != 5) {
      }
      close(fd);
    }
  }
}

}  // extern "C"
