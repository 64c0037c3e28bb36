// The local host name that a UCSPI server records: the variable named by PROTO ("TCP" when
// unset) followed by "LOCALHOST". The name is built in a buffer kept for the process.
#include <stdlib.h>

#include "axo/client_common.h"

namespace {
str name;
}

extern "C" const char* axo_client_ucspi_domain(void) noexcept {
  const char* proto = getenv("PROTO");
  if (!str_copy2s(&name, proto != nullptr ? proto : "TCP", "LOCALHOST")) return nullptr;
  return getenv(name.s);
}
