// The listening UNIX-domain socket of a stream server, with its mode and owner from the
// environment, and the life of such a server around it: stop handler, socket, one process or
// workers. Process-wide state: the socket path, kept for the signal handler.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "axo/nub.h"
#include "axo/protocol.h"
#include "serve/serve.h"
#include "util/nodump.h"

namespace axo::serve {

namespace {

// Bursts of connections wait in the kernel's queue rather than being refused; the system caps it
// at its own maximum (net.core.somaxconn).
constexpr int kBacklog = 4096;

const char* socket_path;
// Set once the socket file at `socket_path` is ours: the handler must not remove a file that some
// other program left there before the bind replaced it.
volatile sig_atomic_t bound = 0;
const Service* running;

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

int failed(const char* message) {
  (void)setup_failed(message);
  return -1;
}

extern "C" void stop_handler(int) {
  remove_unix_socket();
  if (running != nullptr && running->stopped != nullptr) running->stopped();
  _exit(0);
}

}  // namespace

void install_stop_handler(void (*handler)(int)) noexcept {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int setup_failed(const char* message) noexcept {
  msg_error(message, nullptr, nullptr, nullptr, nullptr, nullptr, 1);
  return ERR_IO;
}

void remove_unix_socket() noexcept {
  if (bound) unlink(socket_path);
}

int listen_unix(const char* path) noexcept {
  socket_path = path;
  const char* mode_text = getenv("AXO_SOCKET_MODE");
  const mode_t mode =
      mode_text == nullptr ? 0777 : static_cast<mode_t>(strtoul(mode_text, nullptr, 8) & 0xFFFF);

  uid_t owner = static_cast<uid_t>(-1);
  gid_t group = static_cast<gid_t>(-1);
  unsigned long id;
  if (const char* text = getenv("AXO_SOCKET_OWNER")) {
    const IdText kind = numeric_id(text, &id);
    if (kind == IdText::kBadNumber) return failed("getpwnam failed");
    if (kind == IdText::kNumber) {
      owner = static_cast<uid_t>(id);
    } else {
      const struct passwd* pw = getpwnam(text);
      if (pw == nullptr) return failed("getpwnam failed");
      owner = pw->pw_uid;
      group = pw->pw_gid;
    }
  }
  if (const char* text = getenv("AXO_SOCKET_GROUP")) {
    const IdText kind = numeric_id(text, &id);
    if (kind == IdText::kBadNumber) return failed("getgrnam failed");
    if (kind == IdText::kNumber) {
      group = static_cast<gid_t>(id);
    } else {
      const struct group* gr = getgrnam(text);
      if (gr == nullptr) return failed("getgrnam failed");
      group = gr->gr_gid;
    }
  }

  // The file is created no more open than its final mode, so it is never reachable by more
  // users than intended, not even between bind and chmod.
  const mode_t old_mask = umask(~mode & 0777);
  const int sock = socket_unixstr();
  if (sock < 0) return failed("Could not create socket");
  if (!socket_bindu(sock, path)) return failed("Could not bind socket");
  bound = 1;
  if (!set_mode(path, mode)) return failed("Could not change socket permission");
  // Not following a link: one put at the path since the bind must not hand its target over.
  if (lchown(path, owner, group) != 0) return failed("Could not change socket ownership");
  if (!socket_listen(sock, kBacklog)) return failed("Could not listen on socket");
  umask(old_mask);
  return sock;
}

int serve_unix(const char* path, const Service& service) noexcept {
  running = &service;
  // A client that went away makes a write fail instead of ending the server.
  signal(SIGPIPE, SIG_IGN);
  install_stop_handler(stop_handler);
  // A long-running server (often root) holds every password it checks for a moment.
  axo::util::forbid_dumps(axo::util::CoreLimit::kForGood);
  const int workers = workers_setting();
  // A socket that the service manager passed is its own: its file, mode and owner are left alone.
  int sock = activated_socket(AF_UNIX, SOCK_STREAM, "a listening UNIX-domain stream socket");
  if (sock == kActivationUnusable) return ERR_IO;
  if (sock == kNotActivated) {
    sock = listen_unix(path);
    if (sock < 0) return ERR_IO;
  }

  return serve_listener(workers, sock, service);
}

int serve_listener(int workers, int listener, const Service& service) noexcept {
  if (workers > 1) return run_workers(workers, listener, service);
  const int init = service.init != nullptr ? service.init() : 0;
  if (init != 0) return init;
  if (service.started != nullptr) service.started();
  return service.serve(listener);
}

}  // namespace axo::serve
