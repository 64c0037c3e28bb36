// A module server's worker processes: the serving layer's supervisor with the module's start-up,
// its log lines and a serving loop that needs no stream socket (the UDP server's).
#include "module/module_workers.h"

#include "axo/module.h"

namespace axo::module {

namespace {

int (*serve_loop)();
void (*remove_own_socket)();

void started() { (void)axo_module_log_startup(); }

int serve_any(int) { return serve_loop(); }

void stopped() {
  if (remove_own_socket != nullptr) remove_own_socket();
  (void)axo_module_log_shutdown();
}

}  // namespace

int run_workers(int count, int (*loop)(), void (*remove_socket)()) noexcept {
  serve_loop = loop;
  remove_own_socket = remove_socket;
  static const serve::Service service = {axo_module_init, started, serve_any, stopped};
  return serve::run_workers(count, -1, service);
}

}  // namespace axo::module
