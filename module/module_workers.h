// Private to the long-running servers: serving one socket with several worker processes under a
// supervising parent, so that slow requests (a password hash) use every core. The supervisor is
// the serving layer's; this runs it for a module.
#ifndef AXO_MODULE_MODULE_WORKERS_H
#define AXO_MODULE_MODULE_WORKERS_H

#include "serve/serve.h"

namespace axo::module {

using serve::kMaxWorkers;
using serve::parse_workers;
using serve::workers_setting;

// Serves with `count` worker processes on the socket set up before (serve::run_workers): each
// worker calls axo_module_init and, once every worker is ready and "Starting." is logged, runs
// `serve`, the ordinary serving loop, whose result becomes its exit status. At SIGINT or SIGTERM
// the workers are stopped, `remove_socket` runs (when not null), "Stopping." is logged and the
// process exits 0. Returns only when a worker fails its start-up, with the status it ended with.
[[nodiscard]] int run_workers(int count, int (*serve)(), void (*remove_socket)()) noexcept;

}  // namespace axo::module

#endif
