// The local host name that a UCSPI server records for the connection.
#include "axo/client_common.h"
#include "util/ucspi_getenv.h"

extern "C" const char* axo_client_ucspi_domain(void) noexcept { return ucspi_getenv("LOCALHOST"); }
