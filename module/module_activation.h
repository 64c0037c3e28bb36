// Private to the long-running servers: taking over the listening socket that a service manager
// passed. The serving layer does it; these are its names as the module servers know them.
#ifndef AXO_MODULE_MODULE_ACTIVATION_H
#define AXO_MODULE_MODULE_ACTIVATION_H

#include "serve/serve.h"

namespace axo::module {

using serve::activated_socket;
using serve::kActivatedFd;
using serve::kActivationUnusable;
using serve::kNotActivated;

}  // namespace axo::module

#endif
