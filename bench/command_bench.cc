// Per-request cost of a command-mode module (axo-unix looking up root in lookup mode) beside the
// floor measured in the same run: a minimal C program spawned over two pipes that reads the
// request and writes a response of the same size. Both are started the same way (posix_spawn,
// two pipes, write, close, read to the end, wait), so the difference is the module's own cost.
// A module with no database sits between the two: what is left above it is the password and
// group databases as the system's name-service configuration provides them.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/bench_support.h"

extern char** environ;

namespace {

std::vector<std::string> env_strings;
std::vector<char*> envp;

// One exchange; returns the response.
std::string exchange(const std::string& program, const std::string& request) {
  return axo::bench::command_exchange(program, request, envp.data());
}

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Microseconds per exchange: the best of several rounds, so that a busy moment of the machine
// does not count against one side.
double measure(const std::string& program, const std::string& request, int count) {
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    const double start = now();
    for (int i = 0; i < count; ++i) exchange(program, request);
    best = std::min(best, (now() - start) / count * 1e6);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string build = argc > 1 ? argv[1] : "build";
  const int count = argc > 2 ? atoi(argv[2]) : 400;
  const std::string module = build + "/bin/axo-unix";
  const std::string floor = build + "/bench/floor-command";
  const std::string null_module = build + "/bench/null-module";

  // A protocol-2 lookup of root, as the client library builds it.
  const std::string request("\x02\x00\x01\x04root\x00", 9);
  for (char** e = environ; *e != nullptr; ++e)
    if (strncmp(*e, "AXO_LOOKUP_SECRET=", 18) != 0 && strncmp(*e, "FLOOR_SIZE=", 11) != 0)
      env_strings.emplace_back(*e);
  env_strings.emplace_back("AXO_LOOKUP_SECRET=");
  auto set_env = [] {
    envp.clear();
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
  };
  set_env();

  const std::string response = exchange(module, request);
  if (response.size() < 3 || response[0] != 0) {
    fprintf(stderr, "command_bench: %s did not answer a lookup of root (%zu bytes, status %d)\n",
            module.c_str(), response.size(), response.empty() ? -1 : response[0]);
    return 1;
  }
  env_strings.push_back("FLOOR_SIZE=" + std::to_string(response.size()));
  set_env();

  const double floor_us = measure(floor, request, count);
  const double null_us = measure(null_module, request, count);
  const double module_us = measure(module, request, count);
  printf("command mode: one lookup of root per process, %d requests a round, best of 5 rounds\n",
         count);
  printf("%-34s %12s %8s\n", "", "us/request", "ratio");
  printf("%-34s %12.1f %8.2f\n", "floor: C program over two pipes", floor_us, 1.0);
  printf("%-34s %12.1f %8.2f\n", "module library, no database", null_us, null_us / floor_us);
  printf("%-34s %12.1f %8.2f   (target <= 1.50)\n", "axo-unix", module_us, module_us / floor_us);
  printf("response: %zu bytes each way\n", response.size());
  return 0;
}
