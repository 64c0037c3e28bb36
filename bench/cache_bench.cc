// The answer cache: repeated logins of one account with a yescrypt password through
// axo-pwfile-local with the cache on, beside the local floor measured in the same run (a minimal
// server with the same socket pattern answering the same bytes), and the first login after the
// cache was emptied (SIGHUP) beside a login through the same module without a cache. The hit rate
// is read back from the server's log, where every answer from the cache says so.
//
// Usage: cache-bench BUILD
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace {

using namespace axo::bench;

constexpr char kPassword[] = "s3cret";
constexpr int kWarmup = 1000;
constexpr int kRequests = 1000;
constexpr int kRounds = 20;       // cached and floor rounds, taken in turn
constexpr int kFirstLogins = 60;  // pairs of one first login and one uncached login
constexpr int kAccounts = 500;    // plain accounts, each logged in once a round
constexpr int kMissRounds = 10;
constexpr double kCachedTarget = 1.2;
constexpr double kFirstTarget = 1.02;

// The protocol-2 request the client library sends to a local module for account and password.
std::string request(const std::string& account, const std::string& password = kPassword) {
  std::string r = {2, 0, 1, static_cast<char>(account.size())};
  r += account;
  r += {3, static_cast<char>(password.size())};
  r += password;
  r += '\0';
  return r;
}

double timed_us(const std::function<bool()>& exchange) {
  const auto start = Clock::now();
  if (!exchange()) die("an exchange failed while measuring");
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct LogCount {
  long requests = 0;
  long cached = 0;
};

LogCount count_log(const std::string& path) {
  std::istringstream log(read_file(path));
  LogCount c;
  for (std::string line; std::getline(log, line);) {
    if (line.empty() || (line[0] != '+' && line[0] != '-' && line[0] != '?')) continue;
    ++c.requests;
    if (line.size() >= 9 && line.compare(line.size() - 9, 9, " (cached)") == 0) ++c.cached;
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: cache-bench BUILD\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string bin = std::string(argv[1]) + "/bin";
  const std::string test_bin = std::string(argv[1]) + "/test-bin";
  char pattern[] = "/tmp/axo-cache-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) die("mkdtemp");
  const std::string dir = pattern;
  set_identity("cache-bench", dir);

  // The hash is made by the system's own tool.
  std::string hash;
  {
    FILE* p = popen(("mkpasswd -m yescrypt " + std::string(kPassword)).c_str(), "r");
    char buf[256] = {0};
    if (p == nullptr || fgets(buf, sizeof buf, p) == nullptr) die("mkpasswd");
    pclose(p);
    hash = buf;
    hash.erase(hash.find('\n'));
  }
  const std::string passwd = dir + "/passwd";
  // "hashed" for the repeated logins; h00 to h59, with the same password, each for one first login.
  std::string lines = "hashed:" + hash + ":1001:1001:Hashed:/home/hashed:/bin/sh\n";
  for (int i = 0; i < kFirstLogins; ++i)
    lines += "h" + std::to_string(100 + i).substr(1) + ":" + hash + ":1001:1001::/home/h:/bin/sh\n";
  write_file(passwd, lines);

  const std::vector<std::string> env = {"AXO_PWFILE_PATH=" + passwd, "AXO_PWFILE_PWCMP=crypt",
                                        "PATH=/usr/bin:/bin"};
  std::vector<std::string> cached_env = env;
  cached_env.push_back("AXO_CACHE_TTL=3600");
  const std::string cached_log = dir + "/cached.log";
  Child nocache(
      spawn_server({bin + "/axo-pwfile-local", dir + "/nocache.sock"}, env, dir + "/nocache.log"));
  Child cached(
      spawn_server({bin + "/axo-pwfile-local", dir + "/cached.sock"}, cached_env, cached_log));
  const sockaddr_un nocache_sa = unix_address(dir + "/nocache.sock");
  const sockaddr_un cached_sa = unix_address(dir + "/cached.sock");
  const std::string req = request("hashed");
  const std::string answer = local_exchange(nocache_sa, req);
  if (answer.size() < 3 || answer[0] != 0) die("axo-pwfile-local does not accept hashed");
  if (local_exchange(cached_sa, req) != answer) die("the cached server answers otherwise");

  Child floor(fork_local_floor(dir + "/floor.sock", answer));
  const sockaddr_un floor_sa = unix_address(dir + "/floor.sock");

  // Cached logins against the floor, rounds in turn so that load on the machine meets both.
  const auto to_cached = [&] { return local_exchange(cached_sa, req) == answer; };
  const auto to_floor = [&] { return local_exchange(floor_sa, req) == answer; };
  if (per_request_us(to_cached, kWarmup, 0, 0) < 0 || per_request_us(to_floor, kWarmup, 0, 0) < 0)
    die("an exchange failed while warming up");
  // Where the rest goes: the server with the test module, no database and no cache, answering
  // its own success for the same request.
  Child alone(
      spawn_server({test_bin + "/axo-fakeserve-local", dir + "/alone.sock"}, {}, dir + "/alone.log"));
  const sockaddr_un alone_sa = unix_address(dir + "/alone.sock");
  const std::string alone_req = request("hashed", "pw");  // the test module's password
  const std::string alone_answer = local_exchange(alone_sa, alone_req);
  if (alone_answer.size() < 3 || alone_answer[0] != 0) die("axo-fakeserve-local does not answer");
  const auto to_alone = [&] { return local_exchange(alone_sa, alone_req) == alone_answer; };
  if (per_request_us(to_alone, kWarmup, 0, 0) < 0) die("an exchange failed while warming up");
  double cached_us = 1e99, floor_us = 1e99, alone_us = 1e99;
  for (int round = 0; round < kRounds; ++round) {
    cached_us = std::min(cached_us, per_request_us(to_cached, 0, kRequests, 1));
    floor_us = std::min(floor_us, per_request_us(to_floor, 0, kRequests, 1));
    alone_us = std::min(alone_us, per_request_us(to_alone, 0, kRequests, 1));
  }
  if (cached_us < 0 || floor_us < 0 || alone_us < 0) die("an exchange failed while measuring");

  // First logins (an account the cache has not seen) against logins of the same account without a
  // cache, in turn; the fastest of each, since load only ever adds.
  double first_us = 1e99, uncached_us = 1e99;
  std::vector<double> pair_ratios;
  for (int i = 0; i < kFirstLogins; ++i) {
    const std::string account = "h" + std::to_string(100 + i).substr(1);
    const std::string first_req = request(account);
    const auto login = [&](const sockaddr_un& sa) {
      const std::string got = local_exchange(sa, first_req);
      return got.size() > 3 && got[0] == 0;
    };
    // Each goes first in every other pair.
    double first = 0, uncached = 0;
    if (i % 2 == 1) uncached = timed_us([&] { return login(nocache_sa); });
    first = timed_us([&] { return login(cached_sa); });
    if (i % 2 == 0) uncached = timed_us([&] { return login(nocache_sa); });
    first_us = std::min(first_us, first);
    uncached_us = std::min(uncached_us, uncached);
    pair_ratios.push_back(first / uncached);
  }
  // The two logins of a pair meet about the same load, so their ratio is steadier than either.
  std::sort(pair_ratios.begin(), pair_ratios.end());
  const double median_ratio = pair_ratios[pair_ratios.size() / 2];

  // What a miss itself costs, without a hash to hide it: plain-text accounts, each logged in once
  // a round, through a cached server (emptied before each round) and an uncached one, in turn.
  std::string accounts;
  std::vector<std::string> requests;
  for (int i = 0; i < kAccounts; ++i) {
    char name[16];
    snprintf(name, sizeof name, "u%04d", i);
    accounts += std::string(name) + ":" + kPassword + ":1000:1000::/home/" + name + ":/bin/sh\n";
    requests.push_back(request(name));
  }
  write_file(dir + "/plain-passwd", accounts);
  const std::vector<std::string> plain_env = {"AXO_PWFILE_PATH=" + dir + "/plain-passwd",
                                              "PATH=/usr/bin:/bin"};
  std::vector<std::string> plain_cached_env = plain_env;
  plain_cached_env.push_back("AXO_CACHE_TTL=3600");
  Child plain_uncached(
      spawn_server({bin + "/axo-pwfile-local", dir + "/pu.sock"}, plain_env, dir + "/pu.log"));
  Child plain_cached(spawn_server({bin + "/axo-pwfile-local", dir + "/pc.sock"}, plain_cached_env,
                                  dir + "/pc.log"));
  const sockaddr_un pu_sa = unix_address(dir + "/pu.sock"), pc_sa = unix_address(dir + "/pc.sock");
  const auto login = [&](const sockaddr_un& sa, const std::string& r) {
    const auto start = Clock::now();
    const std::string got = local_exchange(sa, r);
    if (got.size() < 3 || got[0] != 0) die("a plain account was refused");
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  };
  for (const std::string& r : requests) login(pu_sa, r);
  // Each account through both servers one after the other, so that both meet the same load.
  double miss_us = 1e99, plain_uncached_us = 1e99;
  for (int round = 0; round < kMissRounds; ++round) {
    if (kill(plain_cached.pid(), SIGHUP) != 0) die("kill");
    double cached_total = 0, uncached_total = 0;
    for (size_t i = 0; i < requests.size(); ++i) {
      // Each goes first for every other account.
      if (i % 2 == 1) uncached_total += login(pu_sa, requests[i]);
      cached_total += login(pc_sa, requests[i]);
      if (i % 2 == 0) uncached_total += login(pu_sa, requests[i]);
    }
    miss_us = std::min(miss_us, cached_total / kAccounts);
    plain_uncached_us = std::min(plain_uncached_us, uncached_total / kAccounts);
  }
  const LogCount plain_counted = count_log(dir + "/pc.log");

  const LogCount counted = count_log(cached_log);
  const long expected_misses = 1 + kFirstLogins;

  const double cached_ratio = cached_us / floor_us, first_ratio = median_ratio;
  printf(
      "axo-pwfile-local, one account with a yescrypt password, AXO_CACHE_TTL=3600\n"
      "client: the library's socket pattern written out (fresh connection per login)\n"
      "cached: best of %d rounds of %d logins, after %d; floor: a minimal server with the same\n"
      "socket pattern answering the same %zu bytes, its rounds taken in turn with the cached ones\n"
      "first: %d pairs of the first login of an account with the cache on and a login of the same\n"
      "account without a cache; times: the fastest of each; ratio: the median of the pairs' own\n"
      "plain: %d plain-text accounts logged in once each, best of %d rounds, the cache emptied\n"
      "before each round\n\n",
      kRounds, kRequests, kWarmup, answer.size(), kFirstLogins, kAccounts, kMissRounds);
  printf("%-36s %12s %12s %8s %s\n", "login", "us/login", "against us", "ratio", "target");
  printf("%-36s %12.1f %12.1f %7.2fx <= %.2fx %s\n", "cached (hit), against the floor", cached_us,
         floor_us, cached_ratio, kCachedTarget, cached_ratio <= kCachedTarget ? "met" : "MISSED");
  printf("%-36s %12.1f %12.1f %7.2fx\n", "  server alone (test module, no cache)", alone_us,
         floor_us, alone_us / floor_us);
  printf("%-36s %12.1f %12.1f %7.0fx\n", "uncached, against the floor", uncached_us, floor_us,
         uncached_us / floor_us);
  printf("%-36s %12.1f %12.1f %7.3fx <= %.2fx %s\n", "first (miss), against uncached", first_us,
         uncached_us, first_ratio, kFirstTarget, first_ratio <= kFirstTarget ? "met" : "MISSED");
  printf("%-36s %12.1f %12.1f %7.3fx   (%+.1f us a miss)\n", "first (miss), plain, vs uncached",
         miss_us, plain_uncached_us, miss_us / plain_uncached_us, miss_us - plain_uncached_us);
  printf(
      "\nhit rate: %ld of %ld logins answered from the cache (%.3f%%); misses %ld, expected %ld\n",
      counted.cached, counted.requests,
      counted.requests > 0 ? 100.0 * counted.cached / counted.requests : 0.0,
      counted.requests - counted.cached, expected_misses);

  std::filesystem::remove_all(dir);
  return counted.requests - counted.cached == expected_misses && plain_counted.cached == 0 ? 0 : 1;
}
