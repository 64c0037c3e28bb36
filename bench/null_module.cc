// A module with no database: answers every lookup with fixed facts of the size of root's. It
// separates the cost of the module library (start-up, linking, decoding, writing) from the cost
// of the account database that a real module reads.
#include "axo/module.h"

extern "C" {
const char program[] = "axo-null";
int axo_module_init(void) noexcept { return 0; }
int axo_module_lookup(void) noexcept { return 0; }
int axo_module_authenticate(void) noexcept { return 0; }
int axo_module_results(void) noexcept {
  axo_fact_username = "root";
  axo_fact_directory = "/root";
  axo_fact_shell = "/bin/bash";
  axo_fact_groupname = "root";
  axo_module_fact_uint(FACT_SUPP_GROUPID, 0);
  return 0;
}
void axo_module_stop(void) noexcept {}
}
