/*
 * Runs server programs as child processes for tests and exchanges raw bytes with them. A Server is
 * spawned in its constructor with output redirected to files; started() polls the log file, and
 * the other process methods go through exit_status(), which reaps the child once and caches the
 * result in status_. That cache decides whether a signal may still be sent, since a reaped pid can
 * belong to another process. The socket helpers share inet_address() for building addresses, and
 * waits are bounded by steady-clock deadlines or a poll timeout. Failed setup is reported by
 * exceptions, missing answers by return values.
 */
#include "tests/module/server_harness.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/wire.h"

extern char** environ;

namespace axo::test {

namespace {

using Clock = std::chrono::steady_clock;

// Settings of the servers that must not leak in from the environment the tests run in.
const char* const kServerVariables[] = {
    "AXO_LOOKUP_SECRET", "AXO_LOCAL_TIMEOUT", "AXO_SOCKET_MODE",    "AXO_SOCKET_OWNER",
    "AXO_SOCKET_GROUP",  "FAKE_INIT_STATUS",  "FAKE_FATAL_ACCOUNT", "FAILCALL",
    "AXO_WORKERS",       "FAKE_DIR",          "LISTEN_PID",         "LISTEN_FDS"};

}  // namespace

Server::Server(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = strchr(*e, '=');
    // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c". An entry without
    // '=' is dropped.
    if (eq != nullptr) vars[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  // The inherited values go before env is laid over the map, so a test can still set one of these
  // names on purpose.
  for (const char* name : kServerVariables) vars.erase(name);
  for (const auto& [name, value] : env) vars[name] = value;
  std::vector<std::string> strings;
  for (const auto& [name, value] : vars) strings.push_back(name + "=" + value);
  std::vector<char*> envp, args;
  // Pointers are taken only once strings is complete: a later push_back could reallocate the
  // vector and leave earlier pointers dangling.
  for (auto& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  const std::string out = dir_ / "out", err = dir_ / "err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The servers get the default dispositions and no blocked signals, whatever the test holds.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // posix_spawn does not search PATH, so argv[0] has to be a path. It returns the error number
  // itself instead of setting errno, hence strerror(rc) below.
  const int rc = posix_spawn(&pid_, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(rc));
}

Server::~Server() {
  // A cached status means the child is already reaped, and its pid must not be signalled any more.
  // Otherwise the wait after SIGKILL keeps a zombie from staying behind; dir_ is removed only
  // after this body, when the process no longer writes there.
  if (!status_) {
    kill(pid_, SIGKILL);
    int ignored;
    while (waitpid(pid_, &ignored, 0) < 0 && errno == EINTR) {
    }
  }
}

std::optional<int> Server::exit_status(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // The child is polled before the deadline is checked, so a timeout of 0 still makes one real
  // check; running() depends on that.
  while (!status_) {
    int wstatus;
    const pid_t r = waitpid(pid_, &wstatus, WNOHANG);
    if (r == pid_) {
      // Death by a signal is mapped as shells do it: exit code 3 stays 3, while SIGKILL (9)
      // becomes 137.
      status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
      break;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

bool Server::running() { return !exit_status(0); }

bool Server::started() {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    // The log is read before the process is checked, so a server that logged the line and then
    // ended at once can still count as started.
    if (log().find("Starting.\n") != std::string::npos) return true;
    if (!running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

int Server::terminate() {
  // SIGTERM goes only to a child that is not yet reaped. If it outlasts the default wait of
  // exit_status(), it is killed and reaped, and -1 is returned although status_ then holds the
  // real result.
  if (!status_) kill(pid_, SIGTERM);
  if (auto status = exit_status()) return *status;
  kill(pid_, SIGKILL);
  exit_status();
  return -1;
}

std::string v2_request(const std::string& random,
                       const std::vector<std::pair<int, std::string>>& items) {
  return request2(items, random);
}

std::string v2_response(int status, const std::string& random,
                        const std::vector<std::pair<int, std::string>>& facts) {
  return response2(status, facts, random);
}

std::string fake_success(const std::string& account, const std::string& random,
                         const std::string& domain) {
  std::vector<std::pair<int, std::string>> facts = {
      {1, account}, {2, "1000"}, {3, "1000"}, {5, "/home/fake"}};
  // An empty domain leaves fact 14 out altogether instead of sending it with an empty value.
  if (!domain.empty()) facts.push_back({14, domain});
  return v2_response(0, random, facts);
}

std::string read_all(int fd, int timeout_ms) {
  std::string got;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The time left is computed anew for each poll, so the timeout bounds the whole read and a
    // peer that trickles bytes cannot extend it. What arrived before the deadline is still
    // returned.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[1024];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::string local_exchange(const std::string& path, const std::string& request, bool half_close) {
  const int fd = local_connect(path);
  if (fd < 0) throw std::runtime_error("cannot connect to " + path);
  size_t done = 0;
  while (done < request.size()) {
    const ssize_t n = send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    // A server may answer and close before it has taken the whole request. The failed send only
    // ends the writing, and the response is read all the same; MSG_NOSIGNAL keeps the closed peer
    // from raising SIGPIPE in the test.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (half_close) shutdown(fd, SHUT_WR);
  // A generous bound: the server ends the exchange itself, and a loaded machine (or a sanitizer
  // build) may take seconds to start one.
  std::string response = read_all(fd, 30000);
  close(fd);
  return response;
}

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

sockaddr_storage inet_address(int family, uint16_t port, socklen_t* len, bool any) {
  // Zeroing the storage also clears the fields not set below, such as the IPv6 scope and flow
  // information.
  sockaddr_storage ss = {};
  if (family == AF_INET6) {
    auto& sa = reinterpret_cast<sockaddr_in6&>(ss);
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = any ? in6addr_any : in6addr_loopback;
    sa.sin6_port = htons(port);
    *len = sizeof sa;
  } else {
    auto& sa = reinterpret_cast<sockaddr_in&>(ss);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    *len = sizeof sa;
  }
  return ss;
}

namespace {

uint16_t port_of(const sockaddr_storage& ss) {
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(ss).sin6_port
                                        : reinterpret_cast<const sockaddr_in&>(ss).sin_port);
}

// A datagram socket bound to a free loopback port of `family`, or -1.
int bound_udp(int family, uint16_t* port) {
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  socklen_t len;
  sockaddr_storage ss = inet_address(family, 0, &len);
  if (fd < 0) return -1;
  // Port 0 lets the kernel choose a free port; getsockname then writes the chosen one back into
  // ss, from where port_of() takes it.
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = port_of(ss);
  return fd;
}

}  // namespace

bool has_ipv6_loopback() {
  uint16_t port;
  const int fd = bound_udp(AF_INET6, &port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// A port that no socket of either family holds on any address: a server may then bind it to the
// any-address too, which for IPv6 takes it in IPv4 as well, without meeting another test's socket.
uint16_t free_udp_port(int family) {
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("no UDP socket");
  if (family == AF_INET6) {
    // With IPV6_V6ONLY off, the bind to the IPv6 any-address also claims the port in IPv4, so a
    // port in use there is not chosen.
    const int dual = 0;
    (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &dual, sizeof dual);
  }
  socklen_t len;
  sockaddr_storage ss = inet_address(family, 0, &len, true);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    close(fd);
    throw std::runtime_error("no free UDP port");
  }
  // The port is released here so that the server can bind it; nothing reserves it in between.
  close(fd);
  return port_of(ss);
}

UdpClient::UdpClient(int family) : family_(family) {
  fd_ = bound_udp(family, &port_);
  if (fd_ < 0) throw std::runtime_error("cannot make a UDP client socket");
}

UdpClient::~UdpClient() { close(fd_); }

void UdpClient::send(uint16_t port, const std::string& datagram) {
  socklen_t len;
  const sockaddr_storage ss = inet_address(family_, port, &len);
  if (sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&ss),
             len) != static_cast<ssize_t>(datagram.size()))
    throw std::runtime_error("cannot send a datagram");
}

std::optional<std::string> UdpClient::receive(int timeout_ms, uint16_t* from_port) {
  pollfd p = {fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
  char buf[2048];
  sockaddr_storage ss = {};
  socklen_t len = sizeof ss;
  // A datagram longer than 2048 bytes is cut to that size. An empty datagram gives an empty
  // string, which callers can tell from nullopt.
  const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&ss), &len);
  if (n < 0) return std::nullopt;
  if (from_port != nullptr) *from_port = port_of(ss);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace axo::test
