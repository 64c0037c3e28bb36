// axo-fakeserve: a module for the server tests, steered by the environment.
//   FAKE_INIT_STATUS    the status axo_module_init returns (default 0)
//   FAKE_FATAL_ACCOUNT  an account whose lookup fails with ERR_FATAL | ERR_IO
// The account "nobody" does not exist; every other account does, with the password "pw". The
// stop callback leaves a line on standard error, so tests can see that it ran.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "axo/module.h"

extern "C" {

const char program[] = "axo-fakeserve";

int axo_module_init(void) noexcept {
  const char* status = getenv("FAKE_INIT_STATUS");
  return status == nullptr ? 0 : atoi(status);
}

int axo_module_lookup(void) noexcept {
  const str& account = axo_module_credentials[CRED_ACCOUNT];
  if (account.len == 0) return ERR_NO_CREDENTIAL;
  const char* fatal = getenv("FAKE_FATAL_ACCOUNT");
  if (fatal != nullptr && str_diffs(&account, fatal) == 0) return ERR_FATAL | ERR_IO;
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
