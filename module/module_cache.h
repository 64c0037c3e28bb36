// The answer cache of the long-running servers: recent answers of status 0 and 100, each reused
// for its own time to live, keyed by a keyed hash of every credential of the request and the
// lookup mode. An entry holds the status and the facts, never response bytes and never a
// credential, so a cached answer is written anew for the request at hand. Off unless configured;
// the command-mode library never links it. Process-wide state, one request at a time.
#ifndef AXO_MODULE_MODULE_CACHE_H
#define AXO_MODULE_MODULE_CACHE_H

#include <stddef.h>
#include <stdint.h>

namespace axo::module {

constexpr uint32_t kCacheDefaultSize = 10000;
constexpr uint32_t kCacheMaxSize = 1000000;
constexpr uint32_t kCacheMaxTtl = 2147483647;

struct CacheSettings {
  uint32_t ttl = 0;                   // seconds an answer of status 0 is reused; 0: no cache at all
  uint32_t negative_ttl = 0;          // seconds an answer of status 100 is reused; 0: never kept
  uint32_t size = kCacheDefaultSize;  // the most entries kept; the oldest go first
};

// The settings from the values of AXO_CACHE_TTL, AXO_CACHE_NEGATIVE_TTL and AXO_CACHE_SIZE (null
// when unset). Null when all are valid, else the text of the usage message; *out is then
// untouched.
[[nodiscard]] const char* cache_settings(const char* ttl, const char* negative_ttl,
                                         const char* size, CacheSettings* out);

// Turns the cache on with `settings` and a fresh random key, empty, or off when its ttl is 0.
// False, with the cache off, when memory or the random key cannot be had.
[[nodiscard]] bool cache_configure(const CacheSettings& settings);

// Empties the cache now. SIGHUP empties it before the next request.
void cache_flush();

// What a long-running server calls once before it serves: the settings from the environment,
// ending the program with a usage message (exit status 1) when one is invalid. With a cache on,
// SIGHUP empties it; a supervisor that forks servers after this call hands the signal on to them.
void cache_start();

// ---- For tests and benchmarks. ----
struct CacheStats {
  uint64_t hits;
  uint64_t misses;
  uint32_t entries;
};
CacheStats cache_stats();
// The clock that entries expire by, in milliseconds; null restores the monotonic clock.
void cache_set_clock(int64_t (*now_ms)());
// Calls visit() on every block of memory in which the cache keeps state.
void cache_visit_storage(void (*visit)(const void* data, size_t len, void* arg), void* arg);

}  // namespace axo::module

#endif
