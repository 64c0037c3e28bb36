// axo-authd SOCKET: the authentication socket of Postfix's and Exim's "dovecot" SASL type.
#include "axo/nub.h"
#include "fronts/authd/authd_server.h"

extern "C" {
const char program[] = "axo-authd";
int msg_show_pid = 0;
}

int main(int argc, char** argv) { return axo::authd::run(argc, argv); }
