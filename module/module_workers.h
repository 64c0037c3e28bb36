// Private to the long-running servers: serving one socket with several worker processes under a
// supervising parent, so that slow requests (a password hash) use every core.
#ifndef AXO_MODULE_MODULE_WORKERS_H
#define AXO_MODULE_MODULE_WORKERS_H

namespace axo::module {

constexpr int kMaxWorkers = 256;

// The number of processes that AXO_WORKERS asks for: 1 when `text` is null, else the decimal
// number it holds when that is from 1 to kMaxWorkers and nothing follows it; 0 for anything else.
[[nodiscard]] int parse_workers(const char* text) noexcept;

// The number of processes from the environment. A value that parse_workers refuses is a usage
// error: the message, and the program ends with status 1.
[[nodiscard]] int workers_setting() noexcept;

// Serves with `count` worker processes on the socket set up before. Each worker calls
// axo_module_init and, once every worker is ready and "Starting." is logged, runs `serve`, the
// ordinary serving loop, whose result becomes its exit status. The parent only supervises:
//   - a worker that ends after its start-up (a fatal status, a crash, a kill) is reported on
//     standard error and replaced;
//   - SIGHUP is passed on to every worker (which ignores it unless the module set a handler);
//   - SIGINT or SIGTERM stops every worker, then `remove_socket` runs (when not null),
//     "Stopping." is logged and the process exits 0.
// Returns only when a worker fails its start-up, with the status it ended with (ERR_IO when it was
// killed or could not be started), after the other workers have been stopped.
[[nodiscard]] int run_workers(int count, int (*serve)(), void (*remove_socket)()) noexcept;

}  // namespace axo::module

#endif
