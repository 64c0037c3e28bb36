// Milliseconds on the monotonic clock, for time budgets: a step of the wall clock must neither
// stretch nor cut a wait.
#ifndef AXO_UTIL_CLOCK_H
#define AXO_UTIL_CLOCK_H

#include <stdint.h>
#include <time.h>

namespace axo::util {

inline int64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace axo::util

#endif
