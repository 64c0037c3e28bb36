// The local-socket server: a UNIX-domain stream socket, one request per connection and one
// connection at a time in each process (one, or AXO_WORKERS workers). Each phase of a connection
// (reading the request, writing the response) has its own time budget, so a stalled or trickling
// client holds the server only briefly; a phase waits only when a read or write would block.
// Process-wide state: the socket path is kept for the signal handler.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "axo/module.h"
#include "module/module_activation.h"
#include "module/module_server.h"
#include "module/module_workers.h"
#include "util/clock.h"
#include "util/fd.h"
#include "util/nodump.h"

namespace {

using axo::module::setup_failed;

constexpr int64_t kDefaultTimeout = 1000;
// Longer budgets are taken as this one (about 24 days), which keeps every deadline computation far
// from overflowing.
constexpr int64_t kMaxTimeout = INT32_MAX;

const char* path;
int sock = -1;
int64_t timeout = kDefaultTimeout;
// Set once the socket file at `path` is ours: the handler must not remove a file that some other
// program left there before the bind replaced it.
volatile sig_atomic_t bound = 0;

// Waits until `fd` is ready for `events` for at most what is left of *budget, then takes the time
// spent from it. A used-up budget still looks once at what is ready, without blocking.
// Positive when ready, 0 on time-out, -1 on failure.
[[nodiscard]] int poll_timeout(int fd, uint16_t events, int64_t* budget) {
  pollfd entry = {fd, static_cast<short>(events), 0};
  const int64_t start = axo::util::monotonic_ms();
  const int r = iopoll_restart(&entry, 1, *budget > 0 ? *budget : 0);
  *budget -= axo::util::monotonic_ms() - start;
  return r;
}

void remove_socket() {
  if (bound) unlink(path);
}

extern "C" void exitfn(int) {
  remove_socket();
  axo_module_log_shutdown();
  _exit(0);
}

// The budget of one phase: a positive decimal number of milliseconds, else the default.
int64_t parse_timeout(const char* text) {
  if (text == nullptr) return kDefaultTimeout;
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  if (*p == '-') return kDefaultTimeout;  // strtoul would wrap it to a huge number
  char* end;
  errno = 0;
  const unsigned long n = strtoul(text, &end, 10);
  if (n == 0 || *end != 0) return kDefaultTimeout;
  if (errno == ERANGE || n > static_cast<unsigned long>(kMaxTimeout)) return kMaxTimeout;
  return static_cast<int64_t>(n);
}

enum class IdText { kName, kNumber, kBadNumber };

// A numeric id when the whole text is a decimal number (an empty text reads as 0). A number that
// no id can be (beyond 32 bits, negative, or the all-ones value that chown reads as "no change")
// is refused rather than cut down to another id, possibly root's.
[[nodiscard]] IdText numeric_id(const char* text, unsigned long* id) {
  char* end;
  errno = 0;
  *id = strtoul(text, &end, 10);
  if (*end != 0) return IdText::kName;
  if (errno == ERANGE || *id >= static_cast<uid_t>(-1)) {
    errno = ERANGE;
    return IdText::kBadNumber;
  }
  return IdText::kNumber;
}

// Sets the mode of the socket file without following a link that someone with write access to
// its directory may have put at the path since the bind. Where the system cannot change a mode
// that way (no /proc), a path that is not a link is changed the plain way.
[[nodiscard]] bool set_mode(const char* file, mode_t bits) {
  if (fchmodat(AT_FDCWD, file, bits, AT_SYMLINK_NOFOLLOW) == 0) return true;
  struct stat st;
  if (errno != EOPNOTSUPP || lstat(file, &st) != 0 || S_ISLNK(st.st_mode)) return false;
  return chmod(file, bits) == 0;
}

// The socket at `path`, with its mode, owner and group from the environment, listening with room
// for `backlog` waiting connections. ERR_IO after a failure, reported.
[[nodiscard]] int setup_socket(int backlog) {
  const char* mode_text = getenv("AXO_SOCKET_MODE");
  const mode_t mode =
      mode_text == nullptr ? 0777 : static_cast<mode_t>(strtoul(mode_text, nullptr, 8) & 0xFFFF);

  uid_t owner = static_cast<uid_t>(-1);
  gid_t group = static_cast<gid_t>(-1);
  unsigned long id;
  if (const char* text = getenv("AXO_SOCKET_OWNER")) {
    const IdText kind = numeric_id(text, &id);
    if (kind == IdText::kBadNumber) return setup_failed("getpwnam failed");
    if (kind == IdText::kNumber) {
      owner = static_cast<uid_t>(id);
    } else {
      const struct passwd* pw = getpwnam(text);
      if (pw == nullptr) return setup_failed("getpwnam failed");
      owner = pw->pw_uid;
      group = pw->pw_gid;
    }
  }
  if (const char* text = getenv("AXO_SOCKET_GROUP")) {
    const IdText kind = numeric_id(text, &id);
    if (kind == IdText::kBadNumber) return setup_failed("getgrnam failed");
    if (kind == IdText::kNumber) {
      group = static_cast<gid_t>(id);
    } else {
      const struct group* gr = getgrnam(text);
      if (gr == nullptr) return setup_failed("getgrnam failed");
      group = gr->gr_gid;
    }
  }

  // The file is created no more open than its final mode, so it is never reachable by more
  // users than intended, not even between bind and chmod.
  const mode_t old_mask = umask(~mode & 0777);
  sock = socket_unixstr();
  if (sock < 0) return setup_failed("Could not create socket");
  if (!socket_bindu(sock, path)) return setup_failed("Could not bind socket");
  bound = 1;
  if (!set_mode(path, mode)) return setup_failed("Could not change socket permission");
  // Not following a link: one put at the path since the bind must not hand its target over.
  if (lchown(path, owner, group) != 0) return setup_failed("Could not change socket ownership");
  if (!socket_listen(sock, backlog)) return setup_failed("Could not listen on socket");
  umask(old_mask);
  return 0;
}

// Reads the request into axo_module_inbuffer: up to the client's end of stream or 512 bytes.
// False when the budget ran out or the connection failed first. Only the waits draw on the budget,
// and a read comes first: most requests are there whole by the time they are accepted.
[[nodiscard]] bool read_request(int conn) {
  int64_t budget = timeout;
  axo_module_inbuflen = 0;
  for (;;) {
    const ssize_t n = read(conn, axo_module_inbuffer + axo_module_inbuflen,
                           AXO_MESSAGE_MAX - axo_module_inbuflen);
    if (n == 0) return true;
    if (n > 0) {
      axo_module_inbuflen += static_cast<uint32_t>(n);
      if (axo_module_inbuflen >= AXO_MESSAGE_MAX) return true;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    if (poll_timeout(conn, POLLIN, &budget) <= 0) return false;
  }
}

// Writes what it can of the response within a budget of its own; a client that does not read is
// simply cut off.
void write_response(int conn) {
  int64_t budget = timeout;
  uint32_t sent = 0;
  while (sent < axo_module_outbuflen) {
    const ssize_t n = write(conn, axo_module_outbuffer + sent, axo_module_outbuflen - sent);
    if (n > 0) {
      sent += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) return;
    if (poll_timeout(conn, POLLOUT, &budget) <= 0) return;
  }
}

// Serves one accepted connection and closes it. False when the connection ended before a request
// was read (nothing answered, nothing logged); else the request's status is in *code.
[[nodiscard]] bool serve(int fd, int* code) {
  // Closed whichever way its handling ends.
  const axo::util::UniqueFd conn(fd);
  if (!read_request(conn.get())) {
    // A request given up on half-way may still hold a password.
    explicit_bzero(axo_module_inbuffer, sizeof axo_module_inbuffer);
    return false;
  }
  *code = axo_module_handle_request();
  axo_module_fact_end(static_cast<unsigned>(*code) & 0xFF);
  axo_module_log_request();
  write_response(conn.get());
  return true;
}

// A connection, accepted straight into non-blocking mode; -1 on failure.
int accept_connection() {
  int fd;
  while ((fd = accept4(sock, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) < 0)
    if (errno != EINTR) return -1;
  return fd;
}

// Serves connections one after another until a request's status carries ERR_FATAL; then the
// module is stopped and the result is 0.
int serve_connections() {
  for (;;) {
    const int fd = accept_connection();
    if (fd < 0) continue;
    int code = ERR_IO;
    // The client has its answer and its end of stream before the module winds down.
    if (serve(fd, &code) && (code & ERR_FATAL)) {
      axo_module_stop();
      return 0;
    }
  }
}

}  // namespace

extern "C" int local_main(const char* socket_path) noexcept {
  path = socket_path;
  // A client that went away makes a write fail instead of ending the server.
  signal(SIGPIPE, SIG_IGN);
  axo::module::install_stop_handler(exitfn);
  // A long-running server (often root) holds every password it checks for a moment.
  axo::util::forbid_dumps(axo::util::CoreLimit::kForGood);
  timeout = parse_timeout(getenv("AXO_LOCAL_TIMEOUT"));
  const int workers = axo::module::workers_setting();
  // A socket that the service manager passed is its own: its file, mode and owner are left alone.
  sock =
      axo::module::activated_socket(AF_UNIX, SOCK_STREAM, "a listening UNIX-domain stream socket");
  if (sock == axo::module::kActivationUnusable) return ERR_IO;
  if (sock == axo::module::kNotActivated && setup_socket(workers) != 0) return ERR_IO;

  if (workers > 1) return axo::module::run_workers(workers, serve_connections, remove_socket);
  const int init = axo_module_init();
  if (init != 0) return init;
  axo_module_log_startup();
  return serve_connections();
}
