// axo-pwfile per request over each transport (command, local socket, UDP), measured through the
// client library as a server would call it, with a plain stored password and with a yescrypt
// hash. Beside each: the transport's floor measured in the same run (the two-pipe C program for
// command mode, the socket-pattern floor servers for the others) and the cost of one crypt_rn call
// on the same hash. With a hash, a request should cost no more than 10% above floor + crypt_rn.
// Hash requests alternate with crypt_rn calls, so that both meet the same load on the machine.
//
// Usage: pwfile-transports-bench BUILD
#include <crypt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "axo/client.h"
#include "bench/bench_support.h"

extern char** environ;

namespace {

using namespace axo::bench;

constexpr char kPassword[] = "s3cret";
constexpr int kRounds = 3;
constexpr double kTarget = 1.10;

// Requests a round: a hash check costs tens of milliseconds, a plain one microseconds.
struct Counts {
  int warmup;
  int requests;
};
constexpr Counts kPlainCommand = {50, 300};
constexpr Counts kPlainServer = {300, 3000};
constexpr Counts kHash = {2, 25};  // pairs of one crypt_rn call and one request

double measure(const Counts& counts, const std::function<bool()>& exchange) {
  const double us = per_request_us(exchange, counts.warmup, counts.requests, kRounds);
  if (us < 0) die("an exchange failed while measuring");
  return us;
}

// The fastest microseconds of one crypt_rn call and of one hash request, the two taken in turn:
// whatever else runs on the machine only ever adds to either.
struct Hashed {
  double crypt_us;
  double request_us;
};

Hashed measure_hashed(const std::string& hash, const std::function<bool()>& exchange) {
  static crypt_data work;
  const auto timed = [](const std::function<bool()>& call) {
    const auto start = Clock::now();
    if (!call()) die("a call failed while measuring");
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  };
  const auto crypt_once = [&] {
    const char* computed = crypt_rn(kPassword, hash.c_str(), &work, sizeof work);
    return computed != nullptr && hash == computed;
  };
  for (int i = 0; i < kHash.warmup; ++i) {
    timed(crypt_once);
    timed(exchange);
  }
  Hashed best = {1e99, 1e99};
  for (int i = 0; i < kHash.requests; ++i) {
    best.crypt_us = std::min(best.crypt_us, timed(crypt_once));
    best.request_us = std::min(best.request_us, timed(exchange));
  }
  return best;
}

// The protocol-2 request the client library sends for account and password, with `random`
// as its random bytes (none for command and local modules).
std::string request(const std::string& account, const std::string& random = "") {
  std::string r = {2, static_cast<char>(random.size())};
  r += random;
  r += {1, static_cast<char>(account.size())};
  r += account;
  r += {3, static_cast<char>(strlen(kPassword))};
  r += kPassword;
  r += '\0';
  return r;
}

// One authentication through the library, as a server makes it.
bool authenticate(const std::string& module, const char* account) {
  return axo_client_authenticate_password(module.c_str(), account, nullptr, kPassword, 0) == 0;
}

// The process environment with `extra` added, for a child started by hand.
struct Environment {
  std::vector<std::string> strings;
  std::vector<char*> pointers;
  explicit Environment(const std::string& extra) {
    for (char** e = environ; *e != nullptr; ++e) strings.emplace_back(*e);
    strings.push_back(extra);
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
};

struct Row {
  const char* transport;
  double plain_us;
  Hashed hashed;
  double floor_us;
};

void print(const Row& row) {
  const double crypt_us = row.hashed.crypt_us;
  printf("%-9s %-9s %10.1f %10.1f %12s %10s %7.2fx\n", row.transport, "plain", row.plain_us,
         row.floor_us, "-", "-", row.plain_us / row.floor_us);
  const double base = row.floor_us + crypt_us;
  const double ratio = row.hashed.request_us / base;
  printf("%-9s %-9s %10.1f %10.1f %12.1f %10.1f %7.2fx %s\n", row.transport, "yescrypt",
         row.hashed.request_us, row.floor_us, crypt_us, base, ratio,
         ratio <= kTarget ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: pwfile-transports-bench BUILD\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string build = argv[1];
  const std::string bin = build + "/bin";
  char pattern[] = "/tmp/axo-pwfile-transports-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) die("mkdtemp");
  const std::string dir = pattern;
  set_identity("pwfile-transports-bench", dir);

  // The hash is made by the system's own tool, not by the code measured.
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
  write_file(passwd, "plain:" + std::string(kPassword) +
                         ":1000:1000:Plain:/home/plain:/bin/sh\n"
                         "hashed:" +
                         hash + ":1001:1001:Hashed:/home/hashed:/bin/sh\n");

  // Authentication, not lookup: no secret in the environment that the modules inherit.
  unsetenv("AXO_LOOKUP_SECRET");
  unsetenv("AXO_RANDOM_BYTES");
  setenv("AXO_PWFILE_PATH", passwd.c_str(), 1);

  std::vector<Row> rows;

  // Command mode: the library starts axo-pwfile for every request, which inherits our environment.
  {
    const std::string module = bin + "/axo-pwfile";
    setenv("AXO_PWFILE_PWCMP", "plain", 1);
    const double plain = measure(kPlainCommand, [&] { return authenticate(module, "plain"); });
    setenv("AXO_PWFILE_PWCMP", "crypt", 1);
    const std::string response = command_exchange(module, request("hashed"), environ);
    if (response.size() < 3 || response[0] != 0) die("axo-pwfile does not accept hashed");
    const Hashed hashed = measure_hashed(hash, [&] { return authenticate(module, "hashed"); });
    Environment floor_env("FLOOR_SIZE=" + std::to_string(response.size()));
    const std::string floor = build + "/bench/floor-command";
    const std::string req = request("hashed");
    const double floor_us = measure(kPlainCommand, [&] {
      return command_exchange(floor, req, floor_env.pointers.data()).size() == response.size();
    });
    rows.push_back({"command", plain, hashed, floor_us});
  }

  const std::vector<std::string> plain_env = {"AXO_PWFILE_PATH=" + passwd, "PATH=/usr/bin:/bin"};
  std::vector<std::string> crypt_env = plain_env;
  crypt_env.push_back("AXO_PWFILE_PWCMP=crypt");

  // Local socket: a long-running axo-pwfile-local for each comparison method.
  {
    const std::string plain_sock = dir + "/plain.sock", crypt_sock = dir + "/crypt.sock";
    Child plain_server(
        spawn_server({bin + "/axo-pwfile-local", plain_sock}, plain_env, dir + "/plain.log"));
    Child crypt_server(
        spawn_server({bin + "/axo-pwfile-local", crypt_sock}, crypt_env, dir + "/crypt.log"));
    const std::string answer = local_exchange(unix_address(crypt_sock), request("hashed"));
    if (answer.size() < 3 || answer[0] != 0) die("axo-pwfile-local does not accept hashed");
    const double plain =
        measure(kPlainServer, [&] { return authenticate("axo-local:" + plain_sock, "plain"); });
    const Hashed hashed =
        measure_hashed(hash, [&] { return authenticate("axo-local:" + crypt_sock, "hashed"); });
    Child floor(fork_local_floor(dir + "/floor.sock", answer));
    const sockaddr_un floor_address = unix_address(dir + "/floor.sock");
    const std::string req = request("hashed");
    const double floor_us =
        measure(kPlainServer, [&] { return local_exchange(floor_address, req) == answer; });
    rows.push_back({"local", plain, hashed, floor_us});
  }

  // UDP: the same with axo-pwfile-udp; the library sends 8 random bytes, which the reply echoes.
  {
    const uint16_t plain_port = free_udp_port();
    Child plain_server(
        spawn_server({bin + "/axo-pwfile-udp", "127.0.0.1", std::to_string(plain_port)}, plain_env,
                     dir + "/plain-udp.log"));
    const uint16_t crypt_port = free_udp_port();
    Child crypt_server(
        spawn_server({bin + "/axo-pwfile-udp", "127.0.0.1", std::to_string(crypt_port)}, crypt_env,
                     dir + "/crypt-udp.log"));
    const std::string req = request("hashed", "\1\2\3\4\5\6\7\10");
    const std::string answer = udp_exchange(loopback(crypt_port), req);
    if (answer.size() < 3 || answer[0] != 0) die("axo-pwfile-udp does not accept hashed");
    const std::string plain_module = "axo-udp:127.0.0.1:" + std::to_string(plain_port);
    const std::string crypt_module = "axo-udp:127.0.0.1:" + std::to_string(crypt_port);
    const double plain = measure(kPlainServer, [&] { return authenticate(plain_module, "plain"); });
    const Hashed hashed =
        measure_hashed(hash, [&] { return authenticate(crypt_module, "hashed"); });
    sockaddr_in floor_address;
    Child floor(fork_udp_floor(answer, &floor_address));
    const double floor_us =
        measure(kPlainServer, [&] { return udp_exchange(floor_address, req) == answer; });
    rows.push_back({"udp", plain, hashed, floor_us});
  }

  printf(
      "axo-pwfile per request through the client library (axo_client_authenticate_password)\n"
      "plain: best of %d rounds of %d requests (command %d); yescrypt: fastest of %d requests,\n"
      "each after one crypt_rn call on the same hash in this process (crypt_rn: their fastest)\n"
      "floor: command, the C program over two pipes (floor-command); local and udp, a minimal\n"
      "server with the module servers' socket pattern answering a canned response of the\n"
      "same size, best of %d rounds\n"
      "ratio: plain against the floor; yescrypt against floor + crypt_rn (target <= %.2fx)\n\n",
      kRounds, kPlainServer.requests, kPlainCommand.requests, kHash.requests, kRounds, kTarget);
  printf("%-9s %-9s %10s %10s %12s %10s %8s\n", "transport", "password", "us/req", "floor us",
         "crypt_rn us", "floor+crypt", "ratio");
  for (const Row& row : rows) print(row);

  std::filesystem::remove_all(dir);
  return 0;
}
