// axo-qmail-local in lookup mode per request, beside the local-socket floor of the same run (a
// minimal server with the same socket pattern answering canned bytes of the same size), against
// an installation of 100,000 users/cdb entries, 10,000 virtualdomains lines and homes with .qmail
// files. Then the first lookup after users/cdb was replaced by rename, against the steady state.
// Usage: qmail-bench BUILD_DIR
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace {

using namespace axo::bench;

constexpr int kUsers = 100000;
constexpr int kDomains = 10000;
constexpr int kHomes = 100;
constexpr int kWarmup = 1000;
constexpr int kSamples = 10000;
constexpr int kReplacements = 50;
constexpr double kTarget = 1.3;

std::string item(int number, const std::string& value) {
  return std::string(1, static_cast<char>(number)) + static_cast<char>(value.size()) + value;
}

// Protocol 2, no random bytes, the empty lookup secret the server expects.
std::string request(const std::string& account, const std::string& domain) {
  return std::string("\x02\x00", 2) + item(1, account) + item(2, domain) + item(4, "") + '\0';
}

// users/cdb input for tinycdb's tool: the owners of the virtual domains (wildcard entries
// "!vpN-" with the dash '-', whose addresses are checked against the .qmail files), then exact
// entries "!uN" without a dash (the bare address alone) for the rest; each with a home of kHomes.
void write_users_input(const std::string& path, const std::string& dir, int uid_base) {
  std::string in;
  in.reserve(kUsers * 64);
  for (int i = 0; i < kUsers; ++i) {
    const std::string name = (i < kDomains ? "vp" : "u") + std::to_string(i);
    const std::string key = "!" + name + (i < kDomains ? std::string("-") : std::string(1, '\0'));
    std::string value = name;
    value += '\0';
    value += std::to_string(uid_base + i) + '\0' + "100" + '\0';
    value += dir + "/home/h" + std::to_string(i % kHomes) + '\0' + (i < kDomains ? "-" : "") + '\0';
    in += "+" + std::to_string(key.size()) + "," + std::to_string(value.size()) + ":" + key + "->" +
          value + "\n";
  }
  in += "\n";
  write_file(path, in);
}

void make_cdb(const std::string& db, const std::string& input) {
  const std::string cmd = "cdb -c -t " + db + ".tmp " + db + " " + input;
  if (system(cmd.c_str()) != 0) die("cdb -c " + db);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: qmail-bench BUILD_DIR\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string bin = std::string(argv[1]) + "/bin";
  const std::string test_bin = std::string(argv[1]) + "/test-bin";
  char pattern[] = "/tmp/axo-qmail-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) die("mkdtemp");
  const std::string dir = pattern;
  set_identity("qmail-bench", dir);

  std::filesystem::create_directories(dir + "/control");
  std::filesystem::create_directories(dir + "/users");
  write_file(dir + "/control/me", "mx.example\n");
  write_file(dir + "/control/locals", "mx.example\nlocalhost\n");
  std::string vd;
  for (int i = 0; i < kDomains; ++i)
    vd += "vd" + std::to_string(i) + ".example:vp" + std::to_string(i) + "\n";
  write_file(dir + "/control/virtualdomains", vd);
  for (int h = 0; h < kHomes; ++h) {
    const std::string home = dir + "/home/h" + std::to_string(h);
    std::filesystem::create_directories(home);
    write_file(home + "/.qmail-default", "./Maildir/\n");
    write_file(home + "/.qmail-list", "|/usr/bin/list-manager\n");
  }
  // Two databases that differ in their ids, swapped in by rename for the replacement rows.
  write_users_input(dir + "/users-a.in", dir, 10000);
  write_users_input(dir + "/users-b.in", dir, 20000);
  make_cdb(dir + "/users-a.cdb", dir + "/users-a.in");
  make_cdb(dir + "/users-b.cdb", dir + "/users-b.in");
  auto install = [&](const char* which) {
    const std::string tmp = dir + "/users/cdb.new";
    unlink(tmp.c_str());
    if (link((dir + "/users-" + which + ".cdb").c_str(), tmp.c_str()) != 0 ||
        rename(tmp.c_str(), (dir + "/users/cdb").c_str()) != 0)
      die("replacing users/cdb");
  };
  install("a");

  // The server as the machine's name service answers it, and the same over the plain files alone
  // (nss_wrapper), to show what the system's account database costs the lookups that ask it.
  const std::vector<std::string> base_env = {"AXO_LOOKUP_SECRET=", "QMAIL_ROOT=" + dir,
                                             "PATH=/usr/bin:/bin",
                                             "AXO_QMAIL_LOOKASIDE=/usr/bin/list-manager"};
  write_file(dir + "/passwd", read_file("/etc/passwd"));
  write_file(dir + "/group", read_file("/etc/group"));
  std::vector<std::string> files_env = base_env;
  files_env.insert(files_env.end(),
                   {"LD_PRELOAD=libnss_wrapper.so", "NSS_WRAPPER_PASSWD=" + dir + "/passwd",
                    "NSS_WRAPPER_GROUP=" + dir + "/group"});
  const std::string sock = dir + "/qmail.sock", files_sock = dir + "/files.sock";
  Child server(spawn_server({bin + "/axo-qmail-local", sock}, base_env, dir + "/local.log"));
  Child files_server(
      spawn_server({bin + "/axo-qmail-local", files_sock}, files_env, dir + "/files.log"));
  const sockaddr_un sa = unix_address(sock), files_sa = unix_address(files_sock);
  // The server with no database behind it (a test module), for the framework's own share.
  const std::string alone_sock = dir + "/alone.sock";
  Child alone(
      spawn_server({test_bin + "/axo-fakeserve-local", alone_sock}, base_env, dir + "/alone.log"));
  const sockaddr_un alone_sa = unix_address(alone_sock);

  // u50000@mx.example: a local domain and an exact users/cdb entry; .qmail- missing,
  // .qmail-default found. bob@vd5000.example: a virtual domain; the exact lookup of vp5000-bob
  // misses the database and asks the system's account database before the owner's wildcard entry
  // answers. list@vd7777.example: .qmail-list is read for the lookaside programs (out of scope).
  struct Row {
    const char* label;
    std::string request;
    const sockaddr_un* address;
    unsigned status;
    std::string answer;
    double us = 0;
    double floor_us = 0;
  };
  std::vector<Row> rows = {
      {"u50000@mx.example (exact entry)", request("u50000", "mx.example"), &sa, 0},
      {"  bob@vd5000.example (system accounts asked first)", request("bob", "vd5000.example"), &sa,
       0},
      {"  same, name service files only", request("bob", "vd5000.example"), &files_sa, 0},
      {"  list@vd7777.example (.qmail-list read)", request("list", "vd7777.example"), &sa, 100},
      {"  server alone (test module, no database)", request("u50000", "mx.example"), &alone_sa, 0},
  };
  for (Row& r : rows) {
    r.answer = local_exchange(*r.address, r.request);
    if (r.answer.size() < 3 || static_cast<unsigned char>(r.answer[0]) != r.status)
      die(std::string("unexpected answer for ") + r.label);
  }
  const std::string& req = rows[0].request;
  const std::string& got = rows[0].answer;
  const sockaddr_un fsa = unix_address(dir + "/floor.sock");
  Child floor(fork_local_floor(dir + "/floor.sock", got));
  // Each request is timed alone, in turn with a floor request, so that other load on the machine
  // falls on both alike; the row's figure and its floor are the medians of their samples.
  auto once = [](const sockaddr_un& address, const std::string& request, const std::string& want) {
    const auto start = Clock::now();
    if (local_exchange(address, request) != want) die("a request failed");
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  };
  for (Row& r : rows) {
    for (int i = 0; i < kWarmup; ++i) {
      once(*r.address, r.request, r.answer);
      once(fsa, req, got);
    }
    std::vector<double> module, base;
    for (int i = 0; i < kSamples; ++i) {
      module.push_back(once(*r.address, r.request, r.answer));
      base.push_back(once(fsa, req, got));
    }
    r.us = median(module);
    r.floor_us = median(base);
  }

  // The first lookup after each replacement, alternating the two databases; the answer changes
  // with them, which proves the new file was read.
  std::vector<double> first;
  for (int i = 0; i < kReplacements; ++i) {
    install(i % 2 == 0 ? "b" : "a");
    const auto start = Clock::now();
    const std::string r = local_exchange(sa, req);
    first.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    const bool new_ids = i % 2 == 0;
    if (r.size() < 3 || r[0] != 0 || (r != got) != new_ids) die("the new users/cdb was not read");
  }
  install("a");
  std::vector<double> steady;
  for (int i = 0; i < kReplacements; ++i) {
    const auto start = Clock::now();
    if (local_exchange(sa, req) != got) die("steady lookup failed");
    steady.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }

  printf("axo-qmail-local, lookup mode: %d users/cdb entries, %d virtualdomains lines, %d homes\n",
         kUsers, kDomains, kHomes);
  printf(
      "per request: median of %d, each timed alone in turn with a floor request, after %d\n"
      "warm-up; floor: a minimal server with the same socket pattern and a canned response of\n"
      "the same size (%zu bytes)\n\n",
      kSamples, kWarmup, got.size());
  printf("%-52s %9s %9s %8s %s\n", "request", "us/req", "floor us", "ratio", "target <= 1.3x");
  const double ratio = rows[0].us / rows[0].floor_us;
  for (size_t i = 0; i < rows.size(); ++i)
    printf("%-52s %9.1f %9.1f %7.2fx %s\n", rows[i].label, rows[i].us, rows[i].floor_us,
           rows[i].us / rows[i].floor_us,
           i != 0             ? ""
           : ratio <= kTarget ? "met"
                              : "MISSED");
  printf("\nfirst lookup after users/cdb was replaced by rename (median of %d): %9.1f us\n",
         kReplacements, median(first));
  printf("a lookup with nothing changed, timed the same way (median of %d):   %9.1f us\n",
         kReplacements, median(steady));

  std::filesystem::remove_all(dir);
  return ratio <= kTarget ? 0 : 1;
}
