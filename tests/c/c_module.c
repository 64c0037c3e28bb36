/* A module written in C against the public headers: answers every account "c-user" with the
   password "c-pass", and adds the domain it was given as a fact. */
#include <string.h>

#include "axo/module.h"

const char program[] = "c-module";

int axo_module_init(void) { return 0; }

int axo_module_lookup(void) {
  const str *account = &axo_module_credentials[CRED_ACCOUNT];
  if (account->len == 0) return ERR_NO_CREDENTIAL;
  return strcmp(account->s, "c-user") == 0 ? 0 : ERR_PERMANENT;
}

int axo_module_authenticate(void) {
  return strcmp(axo_module_credentials[CRED_PASSWORD].s, "c-pass") == 0 ? 0 : ERR_PERMANENT;
}

int axo_module_results(void) {
  axo_fact_username = "c-user";
  axo_fact_userid = 7;
  axo_fact_groupid = 8;
  axo_fact_directory = "/c";
  axo_fact_domain =
      axo_module_credentials[CRED_DOMAIN].len ? axo_module_credentials[CRED_DOMAIN].s : 0;
  axo_module_fact_uint(FACT_SUPP_GROUPID, 9);
  return 0;
}

void axo_module_stop(void) {}
