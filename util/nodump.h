// Keeps the memory of a process that holds passwords out of core files and out of reach of the
// other processes of its user: not dumpable (no core file, no tracing, no reading of its memory
// through /proc without privilege) and a core size limit of 0. Header only.
#ifndef AXO_UTIL_NODUMP_H
#define AXO_UTIL_NODUMP_H

#include <sys/prctl.h>
#include <sys/resource.h>

namespace axo::util {

enum class CoreLimit {
  kForGood,  // soft and hard limit 0: nothing in the process can raise them again
  kForNow,   // soft limit 0, so that the caller can give a program it executes its own limit back
};

// Marks the process not dumpable and lowers its core size limit. Returns the limit as it was.
// Executing another program makes that program dumpable again; the limit stays as set here.
inline struct rlimit forbid_dumps(CoreLimit how) {
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct rlimit old = {RLIM_INFINITY, RLIM_INFINITY};
  (void)getrlimit(RLIMIT_CORE, &old);
  const struct rlimit none = {0, how == CoreLimit::kForGood ? 0 : old.rlim_max};
  (void)setrlimit(RLIMIT_CORE, &none);
  return old;
}

}  // namespace axo::util

#endif
