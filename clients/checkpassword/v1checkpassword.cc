// axo-v1checkpassword MODULE PROG [ARGS ...]: the checkpassword interface on the protocol-1 client
// library. The password is the one credential string, sent even when it is empty.
#include "axo/v1client.h"
#include "clients/checkpassword/checkpassword_run.h"

extern "C" {
const char program[] = "axo-v1checkpassword";
int msg_show_pid = 0;
}

namespace {

int authenticate(const char* modules, const char* user, const char* domain, char* password) {
  char* const credentials[] = {password, nullptr};
  return axo_client_verify(modules, user, domain, credentials, 1);
}

}  // namespace

int main(int argc, char** argv) { return axo::checkpassword::run(argc, argv, authenticate); }
