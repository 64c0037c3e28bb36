// axo-checkpassword MODULE PROG [ARGS ...]: the checkpassword interface on the protocol-2 client
// library. An empty password sends no password credential.
#include "axo/client.h"
#include "clients/checkpassword/checkpassword_run.h"

extern "C" {
const char program[] = "axo-checkpassword";
int msg_show_pid = 0;
}

namespace {

int authenticate(const char* modules, const char* user, const char* domain, char* password) {
  return axo_client_authenticate_password(modules, user, domain, password, 1);
}

}  // namespace

int main(int argc, char** argv) { return axo::checkpassword::run(argc, argv, authenticate); }
