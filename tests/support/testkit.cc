/*
 * Starts built programs as child processes and captures what they print, and prepares the
 * temporary directories, files, environment maps and local sockets they work with. A test fills a
 * Command, often with the map from preload_env or from nss_env, which extends it, and hands it to
 * run. run lays that environment over its own, spawns the child on pipes, moves all input and
 * output in one poll loop and only then reaps it. A pipe or spawn failure is thrown, while the
 * child's exit status or signal comes back in the Outcome.
 */
#include "tests/support/testkit.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace axo::test {

// Throws only when the name is missing here and present among the test programs; a name found in
// neither place still gives a path, and starting it fails later.
std::string bin(const std::string& name) {
  const std::string path = std::string(AXO_BIN_DIR) + "/" + name;
  // A test program asked for by the wrong helper would only show as "not found" in the child.
  if (access(path.c_str(), F_OK) != 0 && access(test_bin(name).c_str(), F_OK) == 0)
    throw std::logic_error(name + " is a test program: find it with test_bin()");
  return path;
}

std::string test_bin(const std::string& name) {
  return std::string(AXO_TEST_BIN_DIR) + "/" + name;
}

TempDir::TempDir() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/axo-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's in pattern, so path_ is set only afterwards. It
  // creates the directory with mode 0700.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  chmod(path_.c_str(), 0755);  // readable by the unprivileged users some tests switch to
}

TempDir::~TempDir() {
  // The error_code overload reports failures instead of throwing, since an exception leaving a
  // destructor would end the test program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::string& path, const std::string& content, int mode) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  // Closing flushes the buffer, so an error such as a full disk shows in the stream state only
  // after this.
  f.close();
  if (!f) throw std::runtime_error("cannot write " + path);
  // Set explicitly because the umask limits the mode at creation: 0666 under umask 022 would come
  // out as 0644.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

// A file that cannot be opened reads as an empty string; nothing is thrown.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

std::map<std::string, std::string> nss_env(const std::string& passwd, const std::string& group,
                                           const std::string& shadow) {
  std::map<std::string, std::string> env = preload_env("libnss_wrapper.so");
  env["NSS_WRAPPER_PASSWD"] = passwd;
  env["NSS_WRAPPER_GROUP"] = group;
  // Without a shadow file the name is left out of the map, so a child of run keeps any value the
  // test process itself has.
  if (!shadow.empty()) env["NSS_WRAPPER_SHADOW"] = shadow;
  return env;
}

std::map<std::string, std::string> preload_env(const std::string& library) {
  std::string preload = library;
  if (const char* old = getenv("LD_PRELOAD"); old != nullptr && old[0] != 0)
    preload += std::string(":") + old;
  std::string asan = "verify_asan_link_order=0:detect_leaks=0";
  if (const char* old = getenv("ASAN_OPTIONS"); old != nullptr && old[0] != 0)
    asan = std::string(old) + ":" + asan;
  // The new library goes first in LD_PRELOAD, but the sanitizer options go last, because a later
  // setting of the same option wins.
  return {{"LD_PRELOAD", preload}, {"ASAN_OPTIONS", asan}};
}

namespace {

// Both ends are close-on-exec, so the child keeps only the copies made by dup2; otherwise it would
// hold the write end of its own input and never see end of file. An end set to -1 is closed, which
// the poll loop in run relies on.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void close_end(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
};

}  // namespace

Outcome run(const Command& command) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = strchr(*e, '=');
    if (eq != nullptr) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  // Removal comes before setting, so a name in both lists ends up set.
  for (const auto& name : command.unset) env.erase(name);
  for (const auto& [name, value] : command.set) env[name] = value;
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  // These pointers lead into env_strings and args, which must not change until the spawn is done.
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = command.argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  Pipe in, out, err;
  std::map<int, Pipe> extra;
  // Indexing builds each Pipe inside the map; a copied Pipe would close the same descriptors
  // twice.
  for (const auto& [fd, data] : command.extra_inputs) extra[fd];

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
  for (auto& [fd, p] : extra) posix_spawn_file_actions_adddup2(&fa, p.fd[0], fd);
  if (!command.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, command.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals survive exec, so the child is given an empty mask and the default
  // SIGPIPE whatever the test process has set.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + command.argv[0] + ": " + strerror(rc));

  // The parent must drop the child's ends: while it held a write end of out or err, the reads
  // below would never reach end of file.
  in.close_end(0);
  out.close_end(1);
  err.close_end(1);
  for (auto& [fd, p] : extra) p.close_end(0);

  // Feed every input and drain both outputs together, so that no pipe fills up and blocks.
  struct Feed {
    Pipe* pipe;
    const std::string* data;
    size_t done;
  };
  std::vector<Feed> feeds = {{&in, &command.input, 0}};
  for (auto& [fd, p] : extra) feeds.push_back({&p, &command.extra_inputs.at(fd), 0});
  for (auto& f : feeds) {
    // POLLOUT promises only some room, so a blocking write of a long input could still hang.
    fcntl(f.pipe->fd[1], F_SETFL, O_NONBLOCK);
    if (f.data->empty()) f.pipe->close_end(1);
  }
  fcntl(out.fd[0], F_SETFL, O_NONBLOCK);
  fcntl(err.fd[0], F_SETFL, O_NONBLOCK);
  Outcome outcome;
  // A child that exits without reading its input then makes write fail with EPIPE instead of
  // killing the test program.
  void (*old_pipe)(int) = signal(SIGPIPE, SIG_IGN);
  for (;;) {
    std::vector<pollfd> fds;
    for (auto& f : feeds)
      if (f.pipe->fd[1] >= 0) fds.push_back({f.pipe->fd[1], POLLOUT, 0});
    if (out.fd[0] >= 0) fds.push_back({out.fd[0], POLLIN, 0});
    if (err.fd[0] >= 0) fds.push_back({err.fd[0], POLLIN, 0});
    // Ends once each pipe is closed, so a background process that inherited the child's output
    // keeps run waiting.
    if (fds.empty()) break;
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The poll results are not consulted: each open end is tried, and EAGAIN means it was not
    // ready.
    for (auto& f : feeds) {
      if (f.pipe->fd[1] < 0) continue;
      const ssize_t n = write(f.pipe->fd[1], f.data->data() + f.done, f.data->size() - f.done);
      if (n > 0) f.done += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN) || f.done == f.data->size()) f.pipe->close_end(1);
    }
    for (auto [p, target] : {std::pair{&out, &outcome.out}, std::pair{&err, &outcome.err}}) {
      if (p->fd[0] < 0) continue;
      char buf[4096];
      const ssize_t n = read(p->fd[0], buf, sizeof buf);
      if (n > 0) target->append(buf, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) p->close_end(0);
    }
  }
  signal(SIGPIPE, old_pipe);
  int wstatus;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) outcome.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) outcome.signal = WTERMSIG(wstatus);
  return outcome;
}

int local_connect(const std::string& path) {
  sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  // The terminating NUL must fit too: with Linux's 108-byte sun_path, the longest path accepted is
  // 107 bytes.
  if (path.size() >= sizeof sa.sun_path) return -1;
  memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The probe is a real connection closed at once, so the server sees a client that sends nothing.
bool can_connect(const std::string& path) {
  const int fd = local_connect(path);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

}  // namespace axo::test
