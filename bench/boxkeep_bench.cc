// axo-boxkeep: (1) the first authentication of a user in a 100,000-record database with
// BOXKEEP_AUTOCONVERT set, which rewrites the whole database, beside tinycdb's `cdb -c` building
// the same database from its dump in the same run (target: at most 1.5 times); (2) the cost per
// request of axo-boxkeep-udp for a record in plain form, through the client library, against the
// UDP floor (a minimal server with the module servers' socket pattern answering a canned
// response of the same size; target: at most 1.3 times).
//
// Usage: boxkeep-bench BUILD
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "axo/client.h"
#include "bench/bench_support.h"

extern char** environ;

namespace {

using namespace axo::bench;
using namespace std::string_literals;

constexpr int kRecords = 100000;
constexpr int kConvertRounds = 5;
constexpr int kRounds = 3;
constexpr int kWarmup = 300;
constexpr int kRequests = 3000;
constexpr double kConvertTarget = 1.5;
constexpr double kUdpTarget = 1.3;

const std::string kNumbers =
    "-\0-\0"
    "0\0"
    "0\0"
    "100\0-\0"s;

std::string record(const std::string& password, const std::string& mailbox) {
  return "\x02\x0a\x01\x08\x01\x00"s + password + '\0' + mailbox + '\0' + '\0' + '\0' + kNumbers;
}

std::string dump_line(const std::string& key, const std::string& data) {
  return "+" + std::to_string(key.size()) + "," + std::to_string(data.size()) + ":" + key + "->" +
         data + "\n";
}

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The protocol-2 request for account and password at v.test.
std::string request(const std::string& account, const std::string& password,
                    const std::string& random) {
  std::string r = {2, static_cast<char>(random.size())};
  r += random;
  r += {1, static_cast<char>(account.size())};
  r += account;
  r += {2, 6};
  r += "v.test";
  r += {3, static_cast<char>(password.size())};
  r += password;
  r += '\0';
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: boxkeep-bench BUILD\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string build = argv[1];
  const std::string bin = build + "/bin";
  char pattern[] = "/tmp/axo-boxkeep-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) die("mkdtemp");
  const std::string dir = pattern;
  set_identity("boxkeep-bench", dir);

  // A qmail installation with the virtual domain v.test, owned by vhost.
  const std::string root = dir + "/qmail", home = dir + "/vhost";
  std::filesystem::create_directories(root + "/control");
  std::filesystem::create_directories(root + "/users");
  std::filesystem::create_directories(home);
  write_file(root + "/control/me", "mx.test\n");
  write_file(root + "/control/locals", "mx.test\n");
  write_file(root + "/control/virtualdomains", "v.test:vhost\n");
  write_file(dir + "/users.dump", dump_line("!vhost-",
                                            "vhost\0"
                                            "1500\0"
                                            "1600\0"s +
                                                home + "\0-\0"s) +
                                      "\n");
  if (system(("cdb -c " + root + "/users/cdb " + dir + "/users.dump").c_str()) != 0)
    die("cdb -c users/cdb");

  // The big database: every record an MD5-crypt hash made by openssl, a mailbox, the numbers.
  std::string hash;
  {
    FILE* p = popen("openssl passwd -1 -salt benchsal s3cret", "r");
    char buf[256] = {0};
    if (p == nullptr || fgets(buf, sizeof buf, p) == nullptr) die("openssl passwd");
    pclose(p);
    hash = buf;
    hash.erase(hash.find('\n'));
  }
  std::string dump;
  dump.reserve(kRecords * 80);
  for (int i = 0; i < kRecords; ++i) {
    char name[16];
    snprintf(name, sizeof name, "user%06d", i);
    dump += dump_line(name, record(hash, std::string("./") + name + "/"));
  }
  dump += "\n";
  const std::string dump_path = dir + "/passwd.dump", db = home + "/passwd.cdb";
  const std::string original = dir + "/passwd.cdb.original";
  write_file(dump_path, dump);
  const std::string cdb_c = "cdb -c " + original + " " + dump_path;

  setenv("QMAIL_ROOT", root.c_str(), 1);
  unsetenv("AXO_LOOKUP_SECRET");
  unsetenv("AXO_RANDOM_BYTES");
  unsetenv("DEBUG");
  const std::string module = bin + "/axo-boxkeep";
  const std::string middle = "user050000";

  // Rounds alternate: cdb -c, then one converting authentication on a fresh copy of its result.
  double best_cdb = 1e99, best_convert = 1e99;
  for (int round = 0; round < kConvertRounds; ++round) {
    auto start = Clock::now();
    if (system(cdb_c.c_str()) != 0) die("cdb -c");
    best_cdb = std::min(best_cdb, elapsed_ms(start));
    std::filesystem::copy_file(original, db, std::filesystem::copy_options::overwrite_existing);
    sync();
    setenv("BOXKEEP_AUTOCONVERT", "", 1);
    start = Clock::now();
    const int r =
        axo_client_authenticate_password(module.c_str(), middle.c_str(), "v.test", "s3cret", 0);
    const double ms = elapsed_ms(start);
    unsetenv("BOXKEEP_AUTOCONVERT");
    if (r != 0) die("the converting authentication failed");
    // It did convert: the second authentication of the same user leaves the file alone.
    struct stat converted, again;
    if (stat(db.c_str(), &converted) != 0) die("stat");
    setenv("BOXKEEP_AUTOCONVERT", "", 1);
    if (axo_client_authenticate_password(module.c_str(), middle.c_str(), "v.test", "s3cret", 0) !=
        0)
      die("the authentication after the conversion failed");
    unsetenv("BOXKEEP_AUTOCONVERT");
    if (stat(db.c_str(), &again) != 0 || again.st_ino != converted.st_ino)
      die("the second authentication rewrote the database");
    best_convert = std::min(best_convert, ms);
  }
  // The same authentication without conversion: what the rewrite adds to a request.
  std::filesystem::copy_file(original, db, std::filesystem::copy_options::overwrite_existing);
  const double plain_request_ms =
      per_request_us(
          [&] {
            return axo_client_authenticate_password(module.c_str(), middle.c_str(), "v.test",
                                                    "s3cret", 0) == 0;
          },
          3, 20, kRounds) /
      1000;

  // UDP: a small database with a record in plain form.
  write_file(dir + "/small.dump", dump_line("bob", record("$0$s3cret", "./bob/")) + "\n");
  if (system(("cdb -c " + db + " " + dir + "/small.dump").c_str()) != 0) die("cdb -c small");
  const std::vector<std::string> env = {"QMAIL_ROOT=" + root, "PATH=/usr/bin:/bin"};
  const uint16_t port = free_udp_port();
  Child server(spawn_server({bin + "/axo-boxkeep-udp", "127.0.0.1", std::to_string(port)}, env,
                            dir + "/udp.log"));
  const std::string req = request("bob", "s3cret", "\1\2\3\4\5\6\7\10");
  const std::string answer = udp_exchange(loopback(port), req);
  if (answer.size() < 3 || answer[0] != 0) die("axo-boxkeep-udp does not accept bob");
  const std::string udp_module = "axo-udp:127.0.0.1:" + std::to_string(port);
  const double udp_us = per_request_us(
      [&] {
        return axo_client_authenticate_password(udp_module.c_str(), "bob", "v.test", "s3cret", 0) ==
               0;
      },
      kWarmup, kRequests, kRounds);
  sockaddr_in floor_address;
  Child floor(fork_udp_floor(answer, &floor_address));
  const double floor_us = per_request_us([&] { return udp_exchange(floor_address, req) == answer; },
                                         kWarmup, kRequests, kRounds);
  if (udp_us < 0 || floor_us < 0) die("an exchange failed while measuring");
  // What the qmail users lookup spends on every request of a virtual user: the exact lookup of
  // vhost-bob finds no users/cdb entry and falls back on the system's account database.
  const double getpwnam_us = per_request_us([] { return getpwnam("vhost-bob") == nullptr; },
                                            kWarmup / 10, kRequests / 10, kRounds);

  const double convert_ratio = best_convert / best_cdb;
  const double udp_ratio = udp_us / floor_us;
  printf(
      "axo-boxkeep, virtual domain v.test, records in format 2\n"
      "conversion: the first authentication (command mode, through the client library) of an\n"
      "MD5-crypt user in a %d-record database with BOXKEEP_AUTOCONVERT set, which rewrites it\n"
      "whole; beside it tinycdb's `cdb -c` building the same database from its dump; fastest of\n"
      "%d rounds each, taken in turn (target <= %.1fx)\n"
      "udp: axo-boxkeep-udp per request for a \"$0$\" record through the client library, best of\n"
      "%d rounds of %d, against the UDP floor: a minimal server with the module servers' socket\n"
      "pattern answering a canned response of the same size (target <= %.1fx)\n\n",
      kRecords, kConvertRounds, kConvertTarget, kRounds, kRequests, kUdpTarget);
  printf("%-44s %12s %12s %8s\n", "row", "measured", "floor", "ratio");
  printf("%-44s %9.1f ms %9.1f ms %7.2fx %s\n", "first authentication, converting (vs cdb -c)",
         best_convert, best_cdb, convert_ratio, convert_ratio <= kConvertTarget ? "met" : "MISSED");
  printf("%-44s %9.1f ms %12s %8s\n", "the same authentication, no conversion", plain_request_ms,
         "-", "-");
  printf("%-44s %9.1f us %9.1f us %7.2fx %s\n", "axo-boxkeep-udp, \"$0$\" record", udp_us, floor_us,
         udp_ratio, udp_ratio <= kUdpTarget ? "met" : "MISSED");
  printf("%-44s %9.1f us %12s %8s\n", "of which: getpwnam(\"vhost-bob\"), no such user",
         getpwnam_us, "-", "-");
  printf("%-44s %9.1f us %9.1f us %7.2fx %s\n", "axo-boxkeep-udp less that getpwnam",
         udp_us - getpwnam_us, floor_us, (udp_us - getpwnam_us) / floor_us,
         (udp_us - getpwnam_us) / floor_us <= kUdpTarget ? "met" : "MISSED");

  std::filesystem::remove_all(dir);
  return 0;
}
