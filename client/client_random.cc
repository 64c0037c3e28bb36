// The random source of protocol-2 requests: the kernel's generator. The bytes only tie a UDP
// response to its request, but a guessable run would let a stray datagram pass for the answer.
#include <errno.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "axo/client.h"

namespace {

// A stand-in for a kernel without getrandom: varied from call to call, if not secret.
uint64_t fallback_state;

unsigned char fallback_byte() {
  if (fallback_state == 0) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    fallback_state = (uint64_t(ts.tv_sec) << 32) ^ uint64_t(ts.tv_nsec) ^ uint64_t(getpid()) ^
                     0x9E3779B97F4A7C15u;
  }
  fallback_state ^= fallback_state << 13;
  fallback_state ^= fallback_state >> 7;
  fallback_state ^= fallback_state << 17;
  return static_cast<unsigned char>(fallback_state >> 24);
}

}  // namespace

extern "C" {

void axo_random_init(void) noexcept {}

void axo_random_fill(unsigned char* bytes, uint32_t count) noexcept {
  uint32_t done = 0;
  while (done < count) {
    const ssize_t n = getrandom(bytes + done, count - done, 0);
    if (n > 0) {
      done += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    for (; done < count; ++done) bytes[done] = fallback_byte();
  }
}

}  // extern "C"
