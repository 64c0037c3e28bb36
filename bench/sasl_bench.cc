// A PLAIN exchange through libaxo-sasl against axo-pwfile-local with a plain password, beside a
// bare axo_client_authenticate of the same three credentials to the same server. The library's
// own cost (parsing the message, copying and wiping the items, splitting the account) should stay
// under 5% of the bare call. It is measured directly, with the client call answered at once by a
// stand-in in this program, and as the difference of the two real exchanges, timed call by call
// in alternation so that load on the machine falls on both alike (median of each, and median of
// the pairs' differences).
//
// Usage: sasl-bench BUILD
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "axo/client.h"
#include "axo/sasl.h"
#include "bench/bench_support.h"

extern "C" {
const char program[] = "sasl-bench";
}

namespace {

using namespace axo::bench;

constexpr int kWarmup = 500;
constexpr int kBlock = 500;
constexpr int kBlocks = 20;
constexpr int kPairs = 6000;
constexpr double kTarget = 0.05;

double block_us(const std::function<bool()>& call) {
  const auto start = Clock::now();
  for (int i = 0; i < kBlock; ++i)
    if (!call()) die("a call failed while measuring");
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kBlock;
}

double once_us(const std::function<bool()>& call) {
  const auto start = Clock::now();
  if (!call()) die("a call failed while measuring");
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

using Authenticate = int (*)(const char*, uint32_t, const axo_credential*);
bool stand_in;  // answer at once, without asking a module

}  // namespace

// Every call of the SASL library's checks comes here first: the stand-in or the client library's.
extern "C" int axo_client_authenticate(const char* modules, uint32_t count,
                                       const axo_credential* credentials) noexcept {
  static const auto real =
      reinterpret_cast<Authenticate>(dlsym(RTLD_NEXT, "axo_client_authenticate"));
  if (stand_in) return count == 3 ? 0 : ERR_GENERAL;
  return real(modules, count, credentials);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: sasl-bench BUILD\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string bin = std::string(argv[1]) + "/bin";
  char pattern[] = "/tmp/axo-sasl-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) die("mkdtemp");
  const std::string dir = pattern;
  set_identity("sasl-bench", dir);
  write_file(dir + "/passwd", "alice:s3cret:1000:1000:Alice:/home/alice:/bin/sh\n");
  const std::string sock = dir + "/pwfile.sock";
  Child server(spawn_server({bin + "/axo-pwfile-local", sock},
                            {"AXO_PWFILE_PATH=" + dir + "/passwd", "PATH=/usr/bin:/bin"},
                            dir + "/server.log"));
  const std::string module = "axo-local:" + sock;

  unsetenv("AXO_LOOKUP_SECRET");
  unsetenv("AXO_ACCOUNT_SPLIT_CHARS");
  unsetenv("PROTO");
  unsetenv("TCPLOCALHOST");
  unsetenv("AXO_SASL_LOGIN");
  unsetenv("AXO_SASL_CRAM_MD5");
  setenv("AXO_SASL_PLAIN", module.c_str(), 1);
  static sasl_exchange ex;
  sasl_init(&ex);
  str message = {}, challenge = {};
  const char plain[] = "\0alice\0s3cret";
  if (!str_copyb(&message, plain, sizeof plain - 1)) die("memory");
  const auto through_sasl = [&] {
    return sasl_start(&ex, "PLAIN", &message, &challenge) == SASL_ACCEPTED;
  };

  // What the library sends for that message: account, the empty default domain, password.
  axo_credential items[3] = {{CRED_ACCOUNT, {}}, {CRED_DOMAIN, {}}, {CRED_PASSWORD, {}}};
  if (!str_copys(&items[0].value, "alice") || !str_copys(&items[1].value, "") ||
      !str_copys(&items[2].value, "s3cret"))
    die("memory");
  const auto bare = [&] { return axo_client_authenticate(module.c_str(), 3, items) == 0; };

  for (int i = 0; i < kWarmup; ++i)
    if (!through_sasl() || !bare()) die("a call failed while warming up");
  std::vector<double> sasl_t, bare_t, diff_t;
  for (int i = 0; i < kPairs; ++i) {
    // Which goes first alternates, so that neither always follows the other.
    const double a = i % 2 == 0 ? once_us(through_sasl) : 0;
    const double b = once_us(bare);
    const double c = i % 2 == 0 ? a : once_us(through_sasl);
    sasl_t.push_back(c);
    bare_t.push_back(b);
    diff_t.push_back(c - b);
  }
  const double sasl_us = median(sasl_t), bare_us = median(bare_t), diff_us = median(diff_t);
  stand_in = true;
  double alone_us = 1e99;
  for (int b = 0; b < kBlocks; ++b) alone_us = std::min(alone_us, block_us(through_sasl));
  stand_in = false;
  const double own = alone_us / bare_us;
  const double difference = diff_us / bare_us;
  printf(
      "a PLAIN exchange through libaxo-sasl (sasl_start with the initial response) against\n"
      "axo-pwfile-local, plain password; floor: axo_client_authenticate of the same three\n"
      "credentials to the same server: median of %d calls each, the two alternating.\n"
      "library's own cost: the exchange with the client call answered at once in-process (best\n"
      "block of %d calls out of %d), as a share of the floor (target < %.0f%%); beside it the\n"
      "median difference of the alternating real calls, which load on the machine blurs\n\n",
      kPairs, kBlock, kBlocks, kTarget * 100);
  printf("%-36s %12s %8s\n", "", "us/exchange", "share");
  printf("%-36s %12.2f\n", "through libaxo-sasl", sasl_us);
  printf("%-36s %12.2f\n", "axo_client_authenticate (floor)", bare_us);
  printf("%-36s %12.3f %7.2f%% %s\n", "library alone (client call stood in)", alone_us, own * 100,
         own < kTarget ? "met" : "MISSED");
  printf("%-36s %12.2f %7.2f%%\n", "difference of the real calls", diff_us, difference * 100);
  str_free(&message);
  str_free(&challenge);
  for (auto& item : items) str_free(&item.value);
  std::filesystem::remove_all(dir);
  return 0;
}
