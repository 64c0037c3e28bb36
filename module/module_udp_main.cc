// The entry point of a module program built as a UDP server.
#include "axo/module.h"
#include "module/module_cache.h"
#include "module/module_udp.h"

void usage() noexcept {
  msg_die(1, "usage: ", program, "-udp IP PORT", nullptr, nullptr, nullptr, 0);
}

extern "C" AXO_EXPORT int main(int argc, char** argv) {
  if (argc != 3) usage();
  axo_module_init_request();
  axo::module::cache_start();  // a bad setting ends the program here
  return udp_main(argv[1], argv[2]);
}
