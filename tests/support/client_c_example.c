/* Authenticates from plain C through libaxo-v2client: client-c-example MODULES ACCOUNT [PASSWORD].
   Prints the user name, ids and home, then each supplementary group, or the failing status. */
#include <stdio.h>
#include <string.h>

#include "axo/client.h"

const char program[] = "client-c-example";

int main(int argc, char **argv) {
  axo_credential credentials[2];
  uint32_t count = 1;
  const char *value;
  uint32_t length;
  int status;

  if (argc < 3) return 1;
  memset(credentials, 0, sizeof credentials);
  credentials[0].type = CRED_ACCOUNT;
  credentials[1].type = CRED_PASSWORD;
  if (!str_copys(&credentials[0].value, argv[2])) return 4;
  if (argc > 3 && !str_copys(&credentials[count++].value, argv[3])) return 4;
  status = axo_client_authenticate(argv[1], count, credentials);
  str_free(&credentials[0].value);
  str_free(&credentials[1].value);
  if (status != 0) {
    printf("status %d\n", status);
    return status & 0xFF;
  }
  printf("%s %llu %llu %s\n", axo_fact_username, (unsigned long long)axo_fact_userid,
         (unsigned long long)axo_fact_groupid, axo_fact_directory);
  while (axo_client_fact_str(FACT_SUPP_GROUPID, &value, &length) == 0)
    printf("group %.*s\n", (int)length, value);
  return 0;
}
