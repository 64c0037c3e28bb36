// axo-testclient MODULE ACCOUNT DOMAIN [PASSWORD]: authenticates one account through a module
// list with the protocol-2 library and prints every fact, or the failure and its scope. A password
// is checked, never answered in lookup mode; without one the account is looked up.
#include "axo/client.h"
#include "clients/client_report.h"
#include "clients/testclient/testclient_output.h"

extern "C" {
const char program[] = "axo-testclient";
int msg_show_pid = 0;
}

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5)
    msg_die(1, "Incorrect usage.",
            "\nusage: axo-testclient axomodule account domain\n"
            "   or: axo-testclient axomodule account domain password\n",
            nullptr, nullptr, nullptr, nullptr, 0);
  const char* password = argc == 5 ? argv[4] : nullptr;
  const int status = password != nullptr && password[0] != 0
                         ? axo_client_authenticate_password(argv[1], argv[2], argv[3], password, 1)
                         : axo_client_lookup(argv[1], argv[2], argv[3], 1);
  if (status == 0) {
    axo::testclient::print_facts(true);
    return 0;
  }
  axo::clients::report_failure(status, false);
  uint64_t scope;
  if (axo_client_fact_uint(FACT_OUTOFSCOPE, &scope) == 0) {
    obuf_puts(&outbuf, "out of scope:     ");
    obuf_putu(&outbuf, scope);
    obuf_endl(&outbuf);
  }
  return status & 0xFF;
}
