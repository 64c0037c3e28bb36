// What the answer cache adds to the handling of one request, in-process: the request handler
// with callbacks that do nothing but set facts of the size of a real account's, without a cache,
// on a miss (a new account each time, the cache full, so every miss also evicts) and on a hit.
// No sockets: the figures are the cache's own cost, which the socket benchmarks cannot resolve.
//
// Usage: cache-request-bench [BUILD]
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "axo/module.h"
#include "module/module_cache.h"

extern "C" {
const char program[] = "cache-request-bench";
int axo_module_init(void) noexcept { return 0; }
int axo_module_lookup(void) noexcept { return 0; }
int axo_module_authenticate(void) noexcept { return 0; }
int axo_module_results(void) noexcept {
  axo_fact_username = axo_module_credentials[CRED_ACCOUNT].s;
  axo_fact_userid = 1001;
  axo_fact_groupid = 1001;
  axo_fact_realname = "A User";
  axo_fact_directory = "/home/user";
  axo_fact_shell = "/bin/sh";
  axo_module_fact_uint(FACT_SUPP_GROUPID, 100);
  return 0;
}
void axo_module_stop(void) noexcept {}
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kAccounts = 20000;  // twice the default size
constexpr int kRounds = 5;

std::string request(int account) {
  const std::string name = "user" + std::to_string(account);
  std::string r = {2, 0, 1, static_cast<char>(name.size())};
  r += name;
  r += "\x03\x0ayescrypt!!";
  r += '\0';
  return r;
}

// Microseconds per request over `requests`, the best of kRounds; `before` runs ahead of each round.
double per_request(const std::vector<std::string>& requests, void (*before)()) {
  double best = 1e99;
  for (int round = 0; round < kRounds; ++round) {
    before();
    const auto start = Clock::now();
    for (const std::string& r : requests) {
      memcpy(axo_module_inbuffer, r.data(), r.size());
      axo_module_inbuflen = static_cast<uint32_t>(r.size());
      const int status = axo_module_handle_request();
      axo_module_fact_end(static_cast<unsigned>(status));
      if (status != 0) return -1;
    }
    best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                              static_cast<double>(requests.size()));
  }
  return best;
}

void cache_off() {
  if (!axo::module::cache_configure(axo::module::CacheSettings{})) fprintf(stderr, "configure\n");
}
void cache_on() {
  if (!axo::module::cache_configure(axo::module::CacheSettings{3600, 0, 10000}))
    fprintf(stderr, "configure\n");
}
void nothing() {}

}  // namespace

int main() {
  axo_module_init_request();
  std::vector<std::string> all, one(kAccounts, request(0));
  for (int i = 0; i < kAccounts; ++i) all.push_back(request(i));

  const double off = per_request(all, cache_off);
  const double miss = per_request(all, cache_on);
  cache_on();
  const double hit = per_request(one, nothing);
  const auto stats = axo::module::cache_stats();
  printf("request handling in-process, %d requests a round, best of %d rounds\n", kAccounts,
         kRounds);
  printf("callbacks that only set the facts of an account; cache: TTL 3600, size 10000\n\n");
  printf("%-34s %10s %12s\n", "", "us/request", "beside off");
  printf("%-34s %10.3f\n", "no cache", off);
  printf("%-34s %10.3f %+11.3f\n", "miss (new account, one evicted)", miss, miss - off);
  printf("%-34s %10.3f %+11.3f\n", "hit (facts written anew)", hit, hit - off);
  printf("\nlast round: %llu hits, %llu misses\n", static_cast<unsigned long long>(stats.hits),
         static_cast<unsigned long long>(stats.misses));
  return stats.misses == 1 && stats.hits == static_cast<uint64_t>(kAccounts) * kRounds - 1 ? 0 : 1;
}
