// The authentication socket's settings and connections. Process-wide: the settings, read once,
// and the count of connections that numbers them in the greeting.
#include "fronts/authd/authd_connection.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "axo/protocol.h"
#include "fronts/front_log.h"

namespace axo::authd {
namespace {

constexpr Backend kBackend = {sasl_start, sasl_end, axo::fronts::log_exchange};

int64_t budget_ms = kDefaultBudgetMs;
const char* default_domain;
uint64_t connections;
// The serving process, named in each greeting.
pid_t pid;

// Random bytes for the cookies of the next connections, taken from the kernel 16 cookies at a
// time: a system call fewer for most connections.
unsigned char pool[256];
size_t pool_left;

// 16 bytes for the cookie. The cookie identifies a connection to the server's own side only;
// when the kernel has none to give, the clock and the count stand in.
void cookie_bytes(unsigned char* bytes) {
  if (pool_left == 0 && getrandom(pool, sizeof pool, GRND_NONBLOCK) == sizeof pool)
    pool_left = sizeof pool;
  if (pool_left >= 16) {
    pool_left -= 16;
    memcpy(bytes, pool + pool_left, 16);
    return;
  }
  const uint64_t mix[2] = {static_cast<uint64_t>(getpid()) << 32 ^ connections,
                           static_cast<uint64_t>(time(nullptr))};
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(mix[i / 8] >> (i % 8 * 8));
}

}  // namespace

int64_t parse_budget(const char* text) noexcept {
  if (text == nullptr || *text < '0' || *text > '9') return -1;
  char* end;
  errno = 0;
  const unsigned long long n = strtoull(text, &end, 10);
  if (*end != 0 || errno == ERANGE || n == 0 || n > INT32_MAX) return -1;
  return static_cast<int64_t>(n);
}

int configure() noexcept {
  static sasl_exchange scratch;
  sasl_init(&scratch);
  default_domain = scratch.domain;
  if (sasl_mechanisms == nullptr) {
    msg_error("no mechanism enabled: set AXO_SASL_PLAIN, AXO_SASL_LOGIN or AXO_SASL_CRAM_MD5",
              nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    return ERR_CONFIG;
  }
  if (const char* text = getenv("AXO_AUTH_TIMEOUT")) {
    budget_ms = parse_budget(text);
    if (budget_ms < 0) {
      msg_error("AXO_AUTH_TIMEOUT is not a number of milliseconds: ", text, nullptr, nullptr,
                nullptr, nullptr, 0);
      return ERR_CONFIG;
    }
  }
  return 0;
}

int64_t budget() noexcept { return budget_ms; }

int serving() noexcept {
  pid = getpid();
  // A worker forked from a process that drew cookies must not give the same ones.
  pool_left = 0;
  return 0;
}

Connection::Connection() noexcept : session_(kBackend, budget_ms, default_domain) {}

bool Connection::open(str* out) noexcept {
  unsigned char cookie[16];
  cookie_bytes(cookie);
  return greet({sasl_mechanisms, static_cast<uint64_t>(pid), ++connections, cookie}, out);
}

}  // namespace axo::authd
