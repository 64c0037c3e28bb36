/* The environment that a UCSPI server sets for a connection: each of its variables is named by
   the protocol (the value of PROTO, "TCP" when unset) followed by what it describes, such as
   TCPLOCALHOST for the local host name. Single-threaded: the name is built in a buffer kept for
   the process. */
#ifndef AXO_UTIL_UCSPI_GETENV_H
#define AXO_UTIL_UCSPI_GETENV_H

#include "axo/export.h"

AXO_BEGIN_C

/* The value of the variable PROTO's value (or "TCP") followed by `name`: a pointer into the
   environment, valid until the environment changes; null when the variable is not set or the name
   cannot be built for want of memory. */
const char *ucspi_getenv(const char *name) AXO_NOEXCEPT;

AXO_END_C

#endif
