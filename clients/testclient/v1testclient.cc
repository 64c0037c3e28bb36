// axo-v1testclient MODULE ACCOUNT DOMAIN [CREDENTIAL ...]: authenticates one account with the
// protocol-1 library, the account sent as typed, and prints every fact or the failure.
#include "axo/v1client.h"
#include "clients/client_report.h"
#include "clients/testclient/testclient_output.h"

extern "C" {
const char program[] = "axo-v1testclient";
int msg_show_pid = 0;
}

int main(int argc, char** argv) {
  if (argc < 4)
    msg_die(1,
            "Incorrect usage.\n"
            "usage: axo-testclient axomodule account domain [credential [credential ...]]\n",
            nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  const int status = axo_client_authenticate(argv[1], argv[2], argv[3], argv + 4, 0);
  if (status != 0) axo::clients::report_failure(status, true);
  axo::testclient::print_facts(false);
  return 0;
}
