// axo-saslauthd SOCKET: the password-check socket of Cyrus SASL's saslauthd method.
#include "axo/nub.h"
#include "fronts/saslauthd/saslauthd_server.h"

extern "C" {
const char program[] = "axo-saslauthd";
int msg_show_pid = 0;
}

int main(int argc, char** argv) { return axo::saslauthd::run(argc, argv); }
