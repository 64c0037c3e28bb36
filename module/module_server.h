// What the long-running servers (local socket, UDP) share: the stop on SIGINT and SIGTERM and the
// report of a set-up failure.
#ifndef AXO_MODULE_MODULE_SERVER_H
#define AXO_MODULE_MODULE_SERVER_H

#include <signal.h>

#include "axo/module.h"

namespace axo::module {

// Installs `handler` for SIGINT and SIGTERM. Either signal waits while the handler runs, so that
// "Stopping." is written once.
inline void install_stop_handler(void (*handler)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// Reports `message` with the system's description of the current error; the status to return.
inline int setup_failed(const char* message) {
  msg_error(message, nullptr, nullptr, nullptr, nullptr, nullptr, 1);
  return ERR_IO;
}

}  // namespace axo::module

#endif
