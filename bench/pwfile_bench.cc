// axo-pwfile per command-mode request, against its floor (the same request answered from the
// first line of the file), and the password comparison per check, against a pipe round trip to
// another process. Usage: pwfile-bench BUILD
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "pwcmp/pwcmp.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Median microseconds of `runs` calls.
double median_us(int runs, const std::function<void()>& once) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    once();
    // The clock is read before push_back runs, so growth of the vector is not timed.
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  // For an even count this is the upper of the two middle values: 200 runs give t[100], the 101st
  // smallest. At least one run is needed.
  return t[t.size() / 2];
}

// One command-mode request: the module reads `request` and its exit status is returned.
int request(const std::string& module, const std::string& request, char** env) {
  int status;
  axo::bench::command_exchange(module, request, env, &status);
  return status;
}

// The explicit length 2 keeps the zero byte, which would otherwise end the literal. first with
// s3cret becomes 2 0 1 5 first 3 6 s3cret 0, 18 bytes. Each length must fit in one byte.
std::string auth_request(const std::string& account, const std::string& password) {
  std::string r("\x02\x00", 2);
  r += '\x01';
  r += static_cast<char>(account.size());
  r += account;
  r += '\x03';
  r += static_cast<char>(password.size());
  r += password;
  r += '\0';
  return r;
}

// A copy of our environment plus the added settings, in the null-terminated form that exec takes.
// The pointers lead into strings, so the object must outlive each use of get(), and a copied Env
// would still point into the original.
struct Env {
  std::vector<std::string> strings;
  std::vector<char*> pointers;
  Env(std::initializer_list<std::string> add) {
    for (char** e = environ; *e != nullptr; ++e) strings.emplace_back(*e);
    strings.insert(strings.end(), add);
    // Pointers are taken only once all strings are in place, because a growing vector moves them,
    // and short strings carry their text inside the object.
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
  char** get() { return pointers.data(); }
};

void row(const char* what, double us, double floor) {
  printf("%-44s %10.2f us %8.2fx\n", what, us, us / floor);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: pwfile-bench BUILD\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string build = argv[1];
  const std::string module = build + "/bin/axo-pwfile";
  const std::string fake = build + "/test-bin/fake-pwcmp";
  const std::string dir = std::filesystem::temp_directory_path() / "axo-pwfile-bench";
  std::filesystem::create_directories(dir);

  // Password files of n lines; the account "last" is on the last one, "first" on the first.
  std::string hash;
  {
    FILE* p = popen("mkpasswd -m yescrypt s3cret", "r");
    char buf[256] = {0};
    if (p == nullptr || fgets(buf, sizeof buf, p) == nullptr) return 1;
    pclose(p);
    hash = buf;
    // A newline left in the hash would split the hashed account's line in the password file.
    hash.erase(hash.find('\n'));
  }
  for (int n : {10000, 100000}) {
    std::ofstream f(dir + "/passwd" + std::to_string(n));
    f << "first:s3cret:1:1:First:/home/first:/bin/sh\n";
    f << "hashed:" << hash << ":2:2:Hashed:/home/hashed:/bin/sh\n";
    for (int i = 3; i < n; ++i)
      f << "user" << i << ":s3cret:" << i << ":100:User " << i << ",,,:/home/user" << i
        << ":/bin/sh\n";
    f << "last:s3cret:9:9:Last:/home/last:/bin/sh\n";
  }

  const int runs = 200;
  Env small({"AXO_PWFILE_PATH=" + dir + "/passwd10000"});
  Env large({"AXO_PWFILE_PATH=" + dir + "/passwd100000"});
  Env crypt({"AXO_PWFILE_PATH=" + dir + "/passwd10000", "AXO_PWFILE_PWCMP=crypt"});
  Env program({"AXO_PWFILE_PATH=" + dir + "/passwd10000", "AXO_PWFILE_PWCMP=" + fake});
  const std::string first = auth_request("first", "s3cret");
  // The timed calls below ignore the exit status, so a refused first or hashed account has to be
  // caught here.
  if (request(module, first, small.get()) != 0 || request(module, first, program.get()) != 0 ||
      request(module, auth_request("hashed", "s3cret"), crypt.get()) != 0)
    return 1;

  printf("axo-pwfile, one command-mode request (median of %d)\n", runs);
  // Measured before the other rows because it is their divisor. It includes starting the module,
  // as every command-mode request does.
  const double floor = median_us(runs, [&] { request(module, first, small.get()); });
  row("floor: account on line 1", floor, floor);
  row("account on line 10000 of 10000",
      median_us(runs, [&] { request(module, auth_request("last", "s3cret"), small.get()); }),
      floor);
  // A quarter of the runs, 50, since each request reads through 100000 lines.
  row("account on line 100000 of 100000",
      median_us(runs / 4, [&] { request(module, auth_request("last", "s3cret"), large.get()); }),
      floor);
  row("crypt, yescrypt hash on line 2",
      median_us(runs / 4, [&] { request(module, auth_request("hashed", "s3cret"), crypt.get()); }),
      floor);
  row("comparison program (test fake) started, line 1",
      median_us(runs, [&] { request(module, first, program.get()); }), floor);

  // One check through a running comparison program against a one-byte round trip to `cat`.
  printf("\npassword comparison, one check (median of %d)\n", runs * 10);
  int to[2], from[2];
  // Close-on-exec keeps the original descriptors out of cat, while the copies made on 0 and 1 stay
  // open. If cat held its own copy of to[1], it would not see end of input and the waitpid below
  // would hang.
  if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from[1], 1);
  char cat[] = "cat";
  char* cat_argv[] = {cat, nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "cat", &fa, nullptr, cat_argv, environ) != 0) return 1;
  // With our copies of cat's ends closed, a read after cat has died returns end of file instead of
  // blocking.
  close(to[0]);
  close(from[1]);
  const double trip = median_us(runs * 10, [&] {
    char c = 0;
    if (write(to[1], &c, 1) != 1 || read(from[0], &c, 1) != 1) abort();
  });
  // Closing the write end is what makes cat exit, so it must come before waitpid.
  close(to[1]);
  close(from[0]);
  waitpid(pid, nullptr, 0);
  row("floor: one-byte pipe round trip", trip, trip);
  // Set before the start, since a program receives its environment when it is started.
  setenv("AXO_FAKE_PWCMP_ANSWER", "0", 1);
  if (!pwcmp_start(fake.c_str())) return 1;
  // pwcmp_check takes no handle and uses whichever comparison was started last, so each one is
  // stopped before the next starts. The negation before the void cast silences the unused-result
  // warning, which GCC keeps for a plain cast.
  row("comparison program (test fake)",
      median_us(runs * 10, [&] { (void)!pwcmp_check("s3cret", "s3cret"); }), trip);
  pwcmp_stop();
  if (!pwcmp_start("plain")) return 1;
  row("plain", median_us(runs * 10, [&] { (void)!pwcmp_check("s3cret", "s3cret"); }), trip);
  pwcmp_stop();

  std::filesystem::remove_all(dir);
  return 0;
}
