// What the two auth sockets share around the serving layer. No state of its own.
#include "fronts/front_serve.h"

#include <unistd.h>

namespace axo::fronts {

void log_started() { (void)!write(2, "Starting.\n", 10); }

void log_stopped() { (void)!write(2, "Stopping.\n", 10); }

}  // namespace axo::fronts
