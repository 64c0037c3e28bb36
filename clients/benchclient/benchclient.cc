// axo-benchclient COUNT MODULE ACCOUNT DOMAIN [PASSWORD]: one protocol-2 authentication COUNT
// times, the account sent as typed; silent unless one fails. A password is checked, never answered
// in lookup mode; without one the account is looked up.
#include "axo/client.h"
#include "clients/benchclient/benchclient_loop.h"

extern "C" {
const char program[] = "axo-benchclient";
int msg_show_pid = 0;
}

namespace {

const char kUsage[] =
    "\nusage: axo-benchclient count axomodule account domain\n"
    "   or: axo-benchclient count axomodule account domain password\n";

const char* password;

int authenticate(char** argv) {
  if (password == nullptr || password[0] == 0)
    return axo_client_lookup(argv[2], argv[3], argv[4], 0);
  return axo_client_authenticate_password(argv[2], argv[3], argv[4], password, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5)
    msg_die(1, "Too few command-line arguments", kUsage, nullptr, nullptr, nullptr, nullptr, 0);
  if (argc > 6)
    msg_die(1, "Too many command-line arguments", kUsage, nullptr, nullptr, nullptr, nullptr, 0);
  const uint64_t count = axo::benchclient::parse_count(argv[1]);
  password = argc == 6 ? argv[5] : nullptr;
  axo::benchclient::repeat(count, authenticate, argv);
  return 0;
}
