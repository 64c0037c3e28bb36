// axo-sasltest [MECHANISM [INITIAL]]: tries the SASL set-up of the environment from the shell.
#include "axo/nub.h"
#include "clients/sasltest/sasltest_run.h"

extern "C" {
const char program[] = "axo-sasltest";
int msg_show_pid = 0;
}

int main(int argc, char** argv) { return axo::sasltest::run(argc - 1, argv + 1); }
