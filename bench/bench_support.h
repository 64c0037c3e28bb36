// What the benchmarks share: the exchange patterns of the three transports written out with plain
// system calls, the floor servers that answer them with canned bytes, the module servers and floors
// as child processes, and the timing loop. Single-threaded; a failed set-up ends the program.
#ifndef AXO_BENCH_BENCH_SUPPORT_H
#define AXO_BENCH_BENCH_SUPPORT_H

#include <netinet/in.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace axo::bench {

using Clock = std::chrono::steady_clock;

// Names the program in messages of die(), and a directory that die() removes.
void set_identity(const std::string& name, const std::string& temp_dir);
// "NAME: what: system error" on standard error; stops every Child still running, removes the
// temporary directory and exits 2.
[[noreturn]] void die(const std::string& what);

// A server or floor process, stopped with SIGTERM and reaped when the object goes.
class Child {
 public:
  explicit Child(pid_t pid);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// Starts a server with exactly the environment `env` and its log (descriptor `log_fd`, standard
// output for the modules, standard error for the auth sockets) going to `log`, and waits for its
// start-up line.
pid_t spawn_server(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& log, int log_fd = 1);

// The command line that starts a hashing server. Linux shares the processor between sessions
// before it shares it between their processes (scheduler autogroups), so on a machine that other
// sessions keep busy, a session never gets more than its part, however many workers it runs. With
// AXO_BENCH_AUTOGROUP_NICE set, the server runs in a session of its own with that nice value for
// its group, so that its workers can have the cores to themselves while they are measured.
std::vector<std::string> in_own_autogroup(const std::vector<std::string>& argv);

// Starts `clients` processes that run `exchange` until `seconds` have passed; the number of
// successful exchanges per second of all of them.
double exchanges_per_second(const std::function<bool()>& exchange, int clients, double seconds);

// ---- Command mode: a fresh process over two pipes. ----
// Writes the request, closes, reads the response to its end and waits; the response, and the
// exit status in *status when asked (-1 when the program did not exit).
std::string command_exchange(const std::string& program, const std::string& request,
                             char* const* envp, int* status = nullptr);

// ---- Local socket. ----
sockaddr_un unix_address(const std::string& path);
// Connect, write, half-close, read to the end, close; the response, empty on failure.
std::string local_exchange(const sockaddr_un& address, const std::string& request);
// A server process listening on `path` with `backlog`: `serve` runs in the child on the listening
// socket and never returns. Its process id.
pid_t fork_local_server(const std::string& path, int backlog,
                        const std::function<void(int listener)>& serve);
// A floor server on `path`: the same accept, read to the end, write `answer`, close, with no
// request handling. Its process id.
pid_t fork_local_floor(const std::string& path, const std::string& answer);

// ---- UDP. ----
sockaddr_in loopback(uint16_t port);
uint16_t free_udp_port();
// One datagram each way on a fresh socket, waiting up to 2 seconds for the reply.
std::string udp_exchange(const sockaddr_in& address, const std::string& request);
// A floor server on a loopback port, which it stores in *address: answers every datagram with
// `answer`, the request's random bytes echoed as a module echoes them. Its process id.
pid_t fork_udp_floor(const std::string& answer, sockaddr_in* address);

// Microseconds per call of `exchange`: the best of `rounds` rounds of `requests` calls, after
// `warmup` calls; -1 when any call returned false.
double per_request_us(const std::function<bool()>& exchange, int warmup, int requests, int rounds);
// Microseconds per call of each function: the best of `rounds` rounds of `requests` calls in which
// every function takes its turn (after `warmup` calls in the first), so that whatever else runs on
// the machine falls on all of them alike. A call that fails ends the bench.
std::vector<double> interleaved(const std::vector<std::function<bool()>>& calls, int warmup,
                                int requests, int rounds);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

}  // namespace axo::bench

#endif
