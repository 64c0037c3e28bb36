// axo-v1benchclient COUNT MODULE ACCOUNT DOMAIN CREDENTIAL [CREDENTIAL ...]: one protocol-1
// authentication COUNT times, the account sent as typed; silent unless one fails.
#include "axo/v1client.h"
#include "clients/benchclient/benchclient_loop.h"

extern "C" {
const char program[] = "axo-v1benchclient";
int msg_show_pid = 0;
}

namespace {

int authenticate(char** argv) {
  return axo_client_authenticate(argv[2], argv[3], argv[4], argv + 5, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6)
    msg_die(1, "usage: ", program, " count axomodule account domain credential [credential ...]\n",
            nullptr, nullptr, nullptr, 0);
  const uint64_t count = axo::benchclient::parse_count(argv[1]);
  axo::benchclient::repeat(count, authenticate, argv);
  return 0;
}
