// Owners for what one exchange holds: a descriptor, a child process (util/fd.h), the ignored
// SIGPIPE. Each gives its resource back when it goes, so that no path of an exchange leaves one
// behind.
#ifndef AXO_CLIENT_CLIENT_FD_H
#define AXO_CLIENT_CLIENT_FD_H

#include <signal.h>

#include "util/fd.h"

namespace axo::client {

using axo::util::Child;
using axo::util::UniqueFd;

// Ignores SIGPIPE for as long as it lives, so that a module that went away makes a write fail
// instead of ending the caller; the caller's disposition comes back afterwards.
class SigpipeIgnored {
 public:
  SigpipeIgnored() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    saved_ = sigaction(SIGPIPE, &ignore, &previous_) == 0;
  }
  ~SigpipeIgnored() {
    if (saved_) sigaction(SIGPIPE, &previous_, nullptr);
  }
  SigpipeIgnored(const SigpipeIgnored&) = delete;
  SigpipeIgnored& operator=(const SigpipeIgnored&) = delete;

 private:
  struct sigaction previous_ = {};
  bool saved_ = false;
};

}  // namespace axo::client

#endif
