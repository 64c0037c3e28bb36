// What both checkpassword adapters do around the one call that authenticates: read the record
// on descriptor 3, ask the modules, take on the account and run the program for it.
#ifndef AXO_CLIENTS_CHECKPASSWORD_CHECKPASSWORD_RUN_H
#define AXO_CLIENTS_CHECKPASSWORD_CHECKPASSWORD_RUN_H

namespace axo::checkpassword {

// Has the module list check the user and password (the domain may be null) through one of the
// client libraries' verifying calls, which no module answers in lookup mode; the library's status.
using Authenticate = int (*)(const char* modules, const char* user, const char* domain,
                             char* password);

// Runs the adapter for `argv` (program, module list, program to run and its arguments). Becomes
// the program on success; otherwise returns the exit status.
[[nodiscard]] int run(int argc, char** argv, Authenticate authenticate);

}  // namespace axo::checkpassword

#endif
