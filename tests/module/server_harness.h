// Running the long-running module servers in tests: start one in the background with its log and
// messages in files, talk to it through raw sockets, stop it by its process id.
#ifndef AXO_TESTS_MODULE_SERVER_HARNESS_H
#define AXO_TESTS_MODULE_SERVER_HARNESS_H

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/testkit.h"

namespace axo::test {

// A server process. Its standard output (the log) and standard error go to files in a directory
// of its own. The destructor kills a process that is still running, so no test leaves one behind.
class Server {
 public:
  explicit Server(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Waits until the log shows "Starting." (true) or the process has ended (false).
  bool started();
  // SIGTERM, then the exit status (-1 when it did not end in time and had to be killed).
  int terminate();
  // The exit status once the process ends by itself within the time given, else nullopt.
  std::optional<int> exit_status(int timeout_ms = 5000);
  bool running();

  std::string log() const { return read_file(dir_ / "out"); }
  std::string errors() const { return read_file(dir_ / "err"); }
  pid_t pid() const { return pid_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Protocol-2 request bytes: version, random bytes, the items, the final 0.
std::string v2_request(const std::string& random,
                       const std::vector<std::pair<int, std::string>>& items);
// Protocol-2 response bytes of a status with its facts.
std::string v2_response(int status, const std::string& random,
                        const std::vector<std::pair<int, std::string>>& facts);
// What axo-fakeserve answers for an account that it accepts.
std::string fake_success(const std::string& account, const std::string& random = "",
                         const std::string& domain = "");

// One exchange over the local socket: connect, write, half-close (unless told not to), read up
// to the server's close. Returns what came back.
std::string local_exchange(const std::string& path, const std::string& request,
                           bool half_close = true);
// Reads until end of stream, error or the deadline; the bytes read.
std::string read_all(int fd, int timeout_ms = 5000);

// Waits (up to a generous bound, never a measured time) until `done` holds.
bool eventually(const std::function<bool()>& done);

// The loopback address of `family` (AF_INET or AF_INET6) with `port`, its length in `len`; with
// `any`, the any-address of the family instead.
sockaddr_storage inet_address(int family, uint16_t port, socklen_t* len, bool any = false);

// Whether this machine has the IPv6 loopback address (a container may lack it).
bool has_ipv6_loopback();
// A loopback UDP port (of IPv4, or of IPv6 with AF_INET6) that was free a moment ago.
uint16_t free_udp_port(int family = AF_INET);
// A UDP socket bound to a port of its own on the loopback address of `family`, which it sends to.
class UdpClient {
 public:
  explicit UdpClient(int family = AF_INET);
  ~UdpClient();
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;
  void send(uint16_t port, const std::string& datagram);
  // The next datagram and the port it came from; nullopt when none came in time. The default
  // bound is generous: a loaded machine (or a sanitizer build) may take seconds to answer.
  std::optional<std::string> receive(int timeout_ms = 30000, uint16_t* from_port = nullptr);
  uint16_t port() const { return port_; }

 private:
  int family_;
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace axo::test

#endif
