// What the long-running servers (local socket, UDP) share: the stop on SIGINT and SIGTERM and the
// report of a set-up failure, from the serving layer.
#ifndef AXO_MODULE_MODULE_SERVER_H
#define AXO_MODULE_MODULE_SERVER_H

#include "serve/serve.h"

namespace axo::module {

using serve::install_stop_handler;
using serve::setup_failed;

}  // namespace axo::module

#endif
