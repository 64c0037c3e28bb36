// axo-fakeserve: a module for the server tests, steered by the environment.
//   FAKE_INIT_STATUS    the status axo_module_init returns (default 0)
//   FAKE_FATAL_ACCOUNT  an account whose lookup fails with ERR_FATAL | ERR_IO
//   FAKE_DIR            a directory: the start of each process leaves a file init.PID there, and
//                       a lookup of the account "hold" leaves held.PID and waits until a file
//                       "release" appears there (so a test sees requests served at once)
// The account "nobody" does not exist; every other account does, with the password "pw". The
// stop callback leaves a line on standard error, so tests can see that it ran.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "axo/module.h"

extern "C" {

const char program[] = "axo-fakeserve";

namespace {

// Leaves an empty file NAME.PID in FAKE_DIR.
void leave_mark(const char* dir, const char* name) {
  const std::string file = std::string(dir) + "/" + name + "." + std::to_string(getpid());
  FILE* f = fopen(file.c_str(), "w");
  if (f != nullptr) fclose(f);
}

void hold(const char* dir) {
  leave_mark(dir, "held");
  const std::string release = std::string(dir) + "/release";
  const timespec pause = {0, 5000000};
  while (access(release.c_str(), F_OK) != 0) nanosleep(&pause, nullptr);
}

}  // namespace

int axo_module_init(void) noexcept {
  if (const char* dir = getenv("FAKE_DIR")) leave_mark(dir, "init");
  const char* status = getenv("FAKE_INIT_STATUS");
  return status == nullptr ? 0 : atoi(status);
}

int axo_module_lookup(void) noexcept {
  const str& account = axo_module_credentials[CRED_ACCOUNT];
  if (account.len == 0) return ERR_NO_CREDENTIAL;
  const char* fatal = getenv("FAKE_FATAL_ACCOUNT");
  if (fatal != nullptr && str_diffs(&account, fatal) == 0) return ERR_FATAL | ERR_IO;
  const char* dir = getenv("FAKE_DIR");
  if (dir != nullptr && str_diffs(&account, "hold") == 0) hold(dir);
  return str_diffs(&account, "nobody") == 0 ? ERR_PERMANENT : 0;
}

int axo_module_authenticate(void) noexcept {
  const str& password = axo_module_credentials[CRED_PASSWORD];
  if (password.len == 0) return ERR_NO_CREDENTIAL;
  return str_diffs(&password, "pw") == 0 ? 0 : ERR_PERMANENT;
}

int axo_module_results(void) noexcept {
  axo_fact_username = axo_module_credentials[CRED_ACCOUNT].s;
  axo_fact_userid = 1000;
  axo_fact_groupid = 1000;
  axo_fact_directory = "/home/fake";
  const str& domain = axo_module_credentials[CRED_DOMAIN];
  axo_fact_domain = domain.len != 0 ? domain.s : nullptr;
  return 0;
}

void axo_module_stop(void) noexcept {
  static const char line[] = "axo-fakeserve: stopped\n";
  (void)!write(2, line, sizeof line - 1);
}

}  // extern "C"
