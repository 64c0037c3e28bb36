// What a UCSPI server tells the program it runs about the connection, read from the environment
// under the protocol's prefix. The variable's name is built in one buffer kept for the process.
#include "util/ucspi_getenv.h"

#include <stdlib.h>

#include "axo/nub.h"

namespace {
str variable;
}

extern "C" const char* ucspi_getenv(const char* name) noexcept {
  const char* proto = getenv("PROTO");
  if (!str_copy2s(&variable, proto != nullptr ? proto : "TCP", name)) return nullptr;
  return getenv(variable.s);
}
