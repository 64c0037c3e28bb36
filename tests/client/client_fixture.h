// Fixtures of the client tests: fake command-mode modules prepared through files, a local-socket
// server on a thread, the fake UDP module as a process, crafted responses, and checks that an
// exchange left no descriptor and no child behind.
#ifndef AXO_TESTS_CLIENT_CLIENT_FIXTURE_H
#define AXO_TESTS_CLIENT_CLIENT_FIXTURE_H

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/testkit.h"
#include "tests/support/wire.h"

namespace axo::test {

// Message bytes come from tests/support/wire.h: items2, response2, response1.
using Facts = Items;
// The facts of an account that a client accepts: user name, ids and directory.
Facts required_facts();

// A fake command-mode module: a link to canned-module that answers what the test prepares.
class FakeModule {
 public:
  FakeModule(const TempDir& dir, const std::string& name);
  const std::string& path() const { return path_; }
  void respond(const std::string& bytes) const;  // written as it is
  void echo() const;  // the request's random bytes go after byte 0 of the response
  void exit_with(int status) const;
  void die_by(int signal) const;
  bool called() const;
  std::string request() const;
  std::string seen(const std::string& what) const;  // fds, sigpipe, argv, probe

 private:
  std::string path_;
};

// The open descriptors of this process, and whether it has any child at all.
std::vector<int> open_fds();
// The descriptors that a child started now would inherit: those not close-on-exec.
std::vector<int> inheritable_fds();
bool has_children();

// Runs `body` in a forked child and returns its result: for cases that set process-wide state
// which the library decides once.
std::string in_child(const std::function<std::string()>& body);

// A UNIX-domain stream socket listening at `path` with `backlog`, or -1.
int local_listen(const std::string& path, int backlog);

// A local-socket server on a thread that serves `connections` connections in turn: reads each
// request to its end (or gives up after 5 seconds), answers what `answer` makes of it, and
// closes. With `hold_open` it keeps a connection open after answering until released.
class LocalServer {
 public:
  using Answer = std::function<std::string(const std::string& request)>;
  LocalServer(const std::string& path, Answer answer, bool hold_open = false, int connections = 1);
  ~LocalServer();
  // Ends a held connection; true when it was still held (not released by the 10-second guard).
  bool release();
  void join();
  // Stops waiting for further connections, then joins.
  void stop();
  std::string request() const { return request_; }  // of the last connection
  bool saw_end() const { return saw_end_; }
  int accepted() const { return accepted_; }

 private:
  int listener_ = -1;
  std::thread thread_;
  std::promise<void> release_;
  std::string request_;
  bool saw_end_ = false;
  bool timed_out_ = false;
  std::atomic<int> accepted_ = 0;
};

// The fake UDP module (fake-udp), stopped when the object goes.
class UdpModule {
 public:
  UdpModule(const TempDir& dir, int drop, int status, const std::string& facts_hex = "");
  ~UdpModule();
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int received() const;  // datagrams received so far
  std::string last_request() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string log_;
};

std::string hex(const std::string& bytes);

}  // namespace axo::test

#endif
