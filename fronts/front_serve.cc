// What the two auth sockets share around the serving layer. No state of its own.
#include "fronts/front_serve.h"

#include <stdlib.h>
#include <unistd.h>

namespace axo::fronts {

void log_started() { (void)!write(2, "Starting.\n", 10); }

void log_stopped() { (void)!write(2, "Stopping.\n", 10); }

int no_init() { return 0; }

void drop_lookup_secret() { unsetenv("AXO_LOOKUP_SECRET"); }

}  // namespace axo::fronts
