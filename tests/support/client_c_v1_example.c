/* Authenticates from plain C through libaxo-v1client: client-c-v1-example MODULE ACCOUNT DOMAIN
   [CREDENTIAL ...]. Prints the user name, ids and home, then the supplementary groups. */
#include <stdio.h>

#include "axo/v1client.h"

const char program[] = "client-c-v1-example";

int main(int argc, char **argv) {
  const char *value;
  int status;

  if (argc < 4) return 1;
  status = axo_client_authenticate(argv[1], argv[2], argv[3], argv + 4, 1);
  if (status != 0) {
    printf("status %d\n", status);
    return status & 0xFF;
  }
  printf("%s %llu %llu %s\n", axo_fact_username, (unsigned long long)axo_fact_userid,
         (unsigned long long)axo_fact_groupid, axo_fact_directory);
  while (axo_client_fact_str(FACT_SUPP_GROUPID, &value) == 0) printf("group %s\n", value);
  return 0;
}
