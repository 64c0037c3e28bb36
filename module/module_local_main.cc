// The entry point of a module program built as a local-socket server.
#include "axo/module.h"
#include "module/module_cache.h"

namespace {

[[noreturn]] void usage() {
  msg_die(1, "usage: ", program, "-local /PATH/TO/SOCKET", nullptr, nullptr, nullptr, 0);
}

}  // namespace

extern "C" AXO_EXPORT int main(int argc, char** argv) {
  if (argc != 2) usage();
  axo_module_init_request();
  axo::module::cache_start();  // a bad setting ends the program here
  return local_main(argv[1]);
}
