// The serving layer of the long-running servers (the module servers and the fronts): the listening
// socket (a path of its own or one that the service manager passed), worker processes, the stop on
// SIGINT and SIGTERM, and a loop that serves many connections at once in each process, each with a
// deadline of its own, so that no silent or slow client holds up the others. It knows no protocol.
// Process-wide state: one listening socket and one connection loop per process, single-threaded.
//
// How a protocol plugs in
// -----------------------
// A stream server is a `Protocol` (what to do with one connection's bytes) and a `Service` (what a
// process does around the loop). Its main is a few lines:
//
//   size_t received(serve::Connection& c, std::span<const char> input, bool end) { ... }
//   const serve::Protocol kProtocol = {.input_max = 16384, .first_budget_ms = 1000,
//                                      .received = received};
//   int serve_loop(int listener) { return serve::serve_connections(listener, kProtocol); }
//   int main(int argc, char** argv) {
//     ...
//     return serve::serve_unix(argv[1], {.init = my_init, .started = log_starting,
//                                        .serve = serve_loop, .stopped = log_stopping});
//   }
//
// Include "serve/serve.h" and link the CMake target `axo-serve` (with `nub`).
//
// The loop calls the protocol's callbacks one at a time, from the one thread of the process:
//   opened    once, right after the connection was accepted, before any byte is read;
//   received  whenever new bytes came in, with every byte not yet consumed, and once when the
//             client has ended its sending side (`end`), with what is left;
//   drained   when output that had to wait for the client has all gone out;
//   closed    exactly once, last, whatever ended the connection; the socket is closed after it.
// A callback may take its time (a module call that hashes a password): the other connections wait
// for it, but never for a client. Every connection always has a deadline (`first_budget_ms` from
// its accept, then whatever the protocol sets with `set_budget`); when it passes, the connection is
// closed, except that bytes that came in before it are always delivered first.
//
// Who owns what: the loop owns the descriptor, the input buffer (bytes are copied out by the
// protocol or consumed in place, and wiped when dropped) and the output queue (`send` copies).
// The protocol owns what it hangs on a connection with `set_context` and frees it in `closed`.
// A `Connection&` is valid until `closed` returns; never keep it beyond.
#ifndef AXO_SERVE_SERVE_H
#define AXO_SERVE_SERVE_H

#include <stddef.h>
#include <stdint.h>

#include <span>

namespace axo::serve {

// ---- Settings. ----

constexpr int kMaxWorkers = 256;
// Longer budgets are taken as this one (about 24 days), far from overflowing any deadline.
constexpr int64_t kMaxBudgetMs = INT32_MAX;

// The number of processes that AXO_WORKERS asks for: 1 when `text` is null, else the decimal
// number it holds when that is from 1 to kMaxWorkers and nothing follows it; 0 for anything else.
[[nodiscard]] int parse_workers(const char* text) noexcept;

// The number of processes from the environment. A value that parse_workers refuses is a usage
// error: the message, and the program ends with status 1.
[[nodiscard]] int workers_setting() noexcept;

// A time budget in milliseconds: `text` when it is a positive decimal number and nothing else
// (larger ones are taken as kMaxBudgetMs), else `fallback` (also when `text` is null).
[[nodiscard]] int64_t parse_budget(const char* text, int64_t fallback) noexcept;

// ---- The listening socket. ----

constexpr int kActivatedFd = 3;
constexpr int kNotActivated = -1;
constexpr int kActivationUnusable = -2;

// The socket passed to this process: kActivatedFd when LISTEN_PID names this process, LISTEN_FDS
// is 1 and descriptor 3 is a socket of `domain` and `type` (for a stream, one that listens); it is
// made close-on-exec. kNotActivated when LISTEN_PID is unset or names another process: the
// server creates its own socket. kActivationUnusable, reported, when the variables name this
// process but do not pass exactly one such socket. Whenever they name this process they are
// removed from the environment, so that programs the server starts do not take them for theirs.
// `kind` describes the socket wanted, for the report ("a listening UNIX-domain stream socket").
// A `domain` of AF_UNSPEC takes an IPv4 or an IPv6 socket.
[[nodiscard]] int activated_socket(int domain, int type, const char* kind) noexcept;

// A UNIX-domain stream socket bound to `path` and listening, with room for bursts of waiting
// connections. Its file gets the mode AXO_SOCKET_MODE (octal, default 777; created no more open
// than that), the owner AXO_SOCKET_OWNER and the group AXO_SOCKET_GROUP (numbers or names; a user
// name also sets that user's primary group unless a group is given). Returns the descriptor, or -1
// after a one-line report ("getpwnam failed", "getgrnam failed", "Could not create socket",
// "Could not bind socket", "Could not change socket permission", "Could not change socket
// ownership", "Could not listen on socket"). `path` must stay valid: remove_unix_socket uses it.
[[nodiscard]] int listen_unix(const char* path) noexcept;

// Removes the socket file that listen_unix bound, and nothing else (not a file that was there
// before the bind, not one when the bind never happened). Safe in a signal handler.
void remove_unix_socket() noexcept;

// Installs `handler` for SIGINT and SIGTERM. Either signal waits while the handler runs, so that
// the stop is reported once.
void install_stop_handler(void (*handler)(int)) noexcept;

// Reports `message` with the system's description of the current error; returns ERR_IO, the
// status of a server that could not be set up.
int setup_failed(const char* message) noexcept;

// ---- Processes. ----

// What a server process does around its loop.
struct Service {
  // Runs in each process before it serves (each worker, or the one process); a nonzero result is
  // a failed start: the server ends with it as its exit status. May be null.
  int (*init)();
  // Runs once every process is ready, before any connection is served ("Starting."). May be null.
  void (*started)();
  // Serves on `listener` (usually serve_connections with the protocol); its result becomes the
  // process's exit status. Required.
  int (*serve)(int listener);
  // Runs at SIGINT or SIGTERM, after the workers have ended and the socket file was removed, just
  // before the process exits 0 ("Stopping."). Single-process servers run it in the signal handler,
  // so it must be safe there (write(2), no stdio, no malloc). May be null.
  void (*stopped)();
};

// Serves with `count` worker processes on `listener`, under a supervising parent. Each worker
// runs `init`, and once every worker is ready `started` runs and the workers serve. A worker in
// serve_connections that holds connections leaves a new one to a worker that holds none (for at
// most 500 ms), so that a connection does not wait behind another's slow request while a worker
// idles. The parent only supervises:
//   - a worker that ends after its start-up (a status, a crash, a kill) is reported on standard
//     error and replaced;
//   - SIGHUP is passed on to every worker (which ignores it unless the server set a handler);
//   - SIGINT or SIGTERM stops every worker, then remove_unix_socket and `stopped` run and the
//     process exits 0.
// Returns only when a worker fails its start-up, with the status it ended with (ERR_IO when it was
// killed or could not be started), after the other workers have been stopped.
[[nodiscard]] int run_workers(int count, int listener, const Service& service) noexcept;

// Serves `listener` (a stream or datagram socket set up by the caller) with `workers` worker
// processes (run_workers) when that is more than one, else in this process: init, started, serve.
// Returns a failed init's status or what `serve` returned.
[[nodiscard]] int serve_listener(int workers, int listener, const Service& service) noexcept;

// The whole life of a stream server on the UNIX-domain socket at `path`, or on the socket that
// the service manager passed (its file, mode and owner are then left alone): ignores SIGPIPE,
// stops on SIGINT and SIGTERM (socket file removed, `stopped`, exit 0), keeps its memory out of
// core files, sets the socket up, and runs AXO_WORKERS worker processes (run_workers) or serves
// in this one (init, started, serve). Returns the exit status: ERR_IO when the socket cannot be
// set up, a failed init's status, or what `serve` returned.
[[nodiscard]] int serve_unix(const char* path, const Service& service) noexcept;

// ---- The connection loop. ----

class Connection;

// Why a connection ended, for `closed`.
enum class Closed {
  kByProtocol,  // close(), or close_after_send() once the output went out
  kByPeer,      // the client went away (a read or a write failed)
  kDeadline,    // its budget ran out
  kStopping,    // stop_serving() while it still read
  kNoMemory,    // its buffers could not grow
};

struct Protocol {
  // The most bytes kept unconsumed for one connection. While that many wait, nothing more is read:
  // a protocol that does not consume them then (a line too long) should close the connection.
  uint32_t input_max;
  // A new connection's deadline, in milliseconds from its accept (1 to kMaxBudgetMs).
  int64_t first_budget_ms;
  // May send (a greeting), set the budget, hang state on the connection, or close it. May be null.
  void (*opened)(Connection& c);
  // `input` is every byte received and not yet consumed, oldest first; the result is how many of
  // them, from the front, the protocol has used up (at most input.size()); the rest is offered
  // again with what comes next. Consume all you can: the loop calls again only when more bytes
  // came or the end was seen. `end`: the client has ended its sending side; no call follows it,
  // and a connection that neither sends nor closes then waits for its deadline. A socket that
  // fails for reading is closed (kByPeer) without a call. Required.
  size_t (*received)(Connection& c, std::span<const char> input, bool end);
  // Output that had to wait for the client has all been written. May be null.
  void (*drained)(Connection& c);
  // The connection ends; its socket closes when this returns. May be null.
  void (*closed)(Connection& c, Closed why);
};

// Serves connections accepted on `listener` (a listening stream socket; in workers it is made
// non-blocking, and nothing but this loop may accept on it) with `protocol`, many at once. Runs
// until a callback calls stop_serving(); then returns 0. Out of descriptors, it stops accepting for
// a while (growing pauses, one message per episode) and keeps serving the connections it has.
[[nodiscard]] int serve_connections(int listener, const Protocol& protocol) noexcept;

// From a callback: accept no more connections; close those that still read (kStopping); let those
// that close after sending finish within their deadlines; then serve_connections returns.
void stop_serving() noexcept;

class Connection {
 public:
  // Queues `bytes` for the client (written at once when the socket takes them, else as soon as
  // it can). False when the connection is closing or the bytes could not be kept (the connection
  // then closes, kNoMemory): nothing of them will go out.
  [[nodiscard]] bool send(const char* bytes, size_t len) noexcept;
  // Reads no more; closes (kByProtocol) once everything queued has been written, or at the
  // deadline.
  void close_after_send() noexcept;
  // Closes (kByProtocol) when the current callback returns; queued output is dropped.
  void close() noexcept;
  // The connection closes (kDeadline) if still open `ms` milliseconds from now; replaces the
  // deadline set before. Values beyond 1..kMaxBudgetMs are taken as the nearest bound.
  void set_budget(int64_t ms) noexcept;

  void set_context(void* context) noexcept { context_ = context; }
  void* context() const noexcept { return context_; }
  // The connected socket, for what the protocol may ask of it (the peer's credentials). Do not
  // read, write or close it.
  int fd() const noexcept { return fd_; }

 private:
  friend struct Loop;
  Connection() = default;

  int fd_ = -1;
  int64_t deadline_ = 0;
  void* context_ = nullptr;
  char* in_ = nullptr;  // unconsumed input, in_len_ bytes of in_cap_
  uint32_t in_len_ = 0, in_cap_ = 0;
  char* out_ = nullptr;  // queued output: out_off_ .. out_len_ is still to go
  uint32_t out_off_ = 0, out_len_ = 0, out_cap_ = 0;
  bool end_ = false;               // the client ended its side; nothing more is read
  bool close_after_send_ = false;  // closes once the output went out
  bool waited_ = false;            // output had to wait: `drained` is due when it has gone
  bool closing_ = false;           // closes at the end of this turn of the loop, for why_
  bool spoke_ = false;             // something was queued for the client
  Closed why_ = Closed::kByProtocol;
};

}  // namespace axo::serve

#endif
