// The entry point of a module program built for command mode.
#include "axo/module.h"

extern "C" AXO_EXPORT int main() {
  axo_module_init_request();
  return command_main();
}
