// The command transport: the module as a child over two pipes, its exit status as the status
// byte, and nothing left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "axo/client.h"
#include "tests/client/client_fixture.h"

namespace {

using namespace axo::test;

// The bytes must fit the packet's data array; nothing here checks it.
axo_packet packet(const std::string& bytes) {
  axo_packet p = {};
  p.length = static_cast<uint32_t>(bytes.size());
  memcpy(p.data, bytes.data(), bytes.size());
  return p;
}

std::string text(const axo_packet& p) {
  return std::string(reinterpret_cast<const char*>(p.data), p.length);
}

// Runs one exchange with SIGPIPE ignored, as the client libraries call it.
int exchange(const std::string& address, const std::string& request, axo_packet* response) {
  const axo_packet req = packet(request);
  void (*previous)(int) = signal(SIGPIPE, SIG_IGN);
  const int status = axo_xfer_command_packets(address.c_str(), &req, response);
  // Restored, so that the test process keeps its own handling between exchanges.
  signal(SIGPIPE, previous);
  return status;
}

TEST(XferCommand, OneRequestOneResponse) {
  TempDir dir;
  FakeModule m(dir, "m");
  // Byte 0 is a placeholder: the exit status 100, 0x64, must replace the 7 while the other ten
  // bytes pass through.
  m.respond(std::string("\x07rest of it", 11));
  m.exit_with(100);
  setenv("AXO_FAKE_PROBE", "from the caller", 1);
  axo_packet response = {};
  // The request holds NULs, so its length of 6 is given; a plain C string would end after the
  // first byte.
  ASSERT_EQ(0, exchange(m.path(), std::string("\x02\x00\x01\x01x\x00", 6), &response));
  EXPECT_EQ(std::string("\x64rest of it", 11), text(response)) << "status byte from the exit";
  EXPECT_EQ(std::string("\x02\x00\x01\x01x\x00", 6), m.request());
  // The module gets its own path and no further arguments.
  EXPECT_EQ(m.path() + "\n", m.seen("argv"));
  EXPECT_EQ("from the caller", m.seen("probe"));
  // An ignored signal stays ignored across exec, so the module inherits the setting that
  // exchange() made.
  EXPECT_EQ("ignored", m.seen("sigpipe"));
  unsetenv("AXO_FAKE_PROBE");
}

TEST(XferCommand, ChildHoldsOnlyItsPipes) {
  TempDir dir;
  FakeModule m(dir, "m");
  m.respond("x");
  // Descriptors of the caller's own reach the module neither when they are close-on-exec nor
  // when the caller left them open across exec (a mail server with a file open).
  const int own = dup3(2, 40, O_CLOEXEC);
  // High fixed numbers, unlikely to be in use, that are easy to recognise in the module's list.
  ASSERT_EQ(40, own);
  const int inheritable = dup2(2, 41);
  ASSERT_EQ(41, inheritable);
  axo_packet response = {};
  ASSERT_EQ(0, exchange(m.path(), "req", &response));
  // Neither 40 nor 41 may appear; standard error is passed on.
  EXPECT_EQ(fcntl(2, F_GETFD) >= 0 ? "0 1 2" : "0 1", m.seen("fds"));
  close(own);
  close(inheritable);
}

TEST(XferCommand, ProgramFoundOnPath) {
  TempDir dir;
  FakeModule m(dir, "found-on-path");
  m.respond("ok");
  const std::string path = getenv("PATH");
  // The directory goes in front, and the address below is a bare name, so only a PATH search can
  // find the module.
  setenv("PATH", (dir.path() + ":" + path).c_str(), 1);
  setenv("AXO_FAKE_DIR", dir.path().c_str(), 1);
  axo_packet response = {};
  EXPECT_EQ(0, exchange("found-on-path", "", &response));
  EXPECT_EQ("ok", text(response)) << "'o' is also the exit status";
  EXPECT_EQ("", m.request()) << "an empty request is an input closed at once";
  setenv("PATH", path.c_str(), 1);
}

TEST(XferCommand, LongResponseIsCutAt512) {
  TempDir dir;
  FakeModule m(dir, "m");
  // 88 bytes more than a response may hold; they are dropped and the exchange still succeeds.
  m.respond(std::string(600, 'z'));
  m.exit_with(3);
  axo_packet response = {};
  ASSERT_EQ(0, exchange(m.path(), "r", &response));
  EXPECT_EQ(512u, response.length);
  // The status replaces byte 0 of a cut response too.
  EXPECT_EQ(3, response.data[0]);
  EXPECT_EQ('z', response.data[511]);
}

// One way for a module to fail. Each must give ERR_IO, whatever the exit status or the bytes
// written before.
struct Failure {
  const char* name;
  const char* response;  // null: nothing written
  int exit_status;
  int signal;
  // false: the link is removed before the exchange
  bool program;
};

// The two signal cases write a complete answer with status 0 first: a module that did not exit
// normally must not count as a success.
const Failure kFailures[] = {
    {"no such program", nullptr, 0, 0, false},
    {"nothing written", nullptr, 0, 0, true},
    {"nothing written, failure exit", nullptr, 6, 0, true},
    {"killed after writing", "\x00\x00\x00", 0, SIGKILL, true},
    {"terminated after writing", "\x00\x00\x00", 0, SIGTERM, true},
};

void prepare(const FakeModule& m, const Failure& c) {
  // Removes the link alone, not the shared program it points to.
  if (!c.program) std::filesystem::remove(m.path());
  // The responses are NUL bytes, so the length 3 has to be given.
  if (c.response != nullptr) m.respond(std::string(c.response, 3));
  m.exit_with(c.exit_status);
  if (c.signal != 0) m.die_by(c.signal);
}

TEST(XferCommand, Failures) {
  for (const auto& c : kFailures) {
    TempDir dir;
    FakeModule m(dir, "m");
    prepare(m, c);
    axo_packet response = {};
    EXPECT_EQ(ERR_IO, exchange(m.path(), "req", &response)) << c.name;
  }
}

TEST(XferCommand, LeavesNoDescriptorOrChild) {
  // A child left by an earlier test would make the checks below fail for the wrong reason.
  ASSERT_FALSE(has_children());
  // Taken before the first exchange; each outcome must bring the process back to this same set.
  const std::vector<int> before = open_fds();
  for (const auto& c : kFailures) {
    TempDir dir;
    FakeModule m(dir, "m");
    prepare(m, c);
    axo_packet response = {};
    EXPECT_EQ(ERR_IO, exchange(m.path(), "req", &response)) << c.name;
    EXPECT_EQ(before, open_fds()) << c.name;
    EXPECT_FALSE(has_children()) << c.name;
  }
  // A success is checked as well, with a response past the limit, where the client may stop
  // reading before the module's output has ended.
  TempDir dir;
  FakeModule m(dir, "m");
  m.respond(std::string(600, 'z'));
  axo_packet response = {};
  EXPECT_EQ(0, exchange(m.path(), "req", &response));
  EXPECT_EQ(before, open_fds());
  EXPECT_FALSE(has_children());
}

// A wait for any child would take this one, and the caller would never learn its status.
TEST(XferCommand, ReapsOnlyItsOwnChild) {
  // The child stands for one that the calling program started itself.
  const pid_t own = fork();
  if (own == 0) _exit(42);
  siginfo_t info = {};
  // Waits until the child has exited but leaves its status in place, so that a careless wait
  // during the exchange would be sure to find it.
  ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(own), &info, WEXITED | WNOWAIT));

  TempDir dir;
  FakeModule m(dir, "m");
  m.respond("ok");
  axo_packet response = {};
  EXPECT_EQ(0, exchange(m.path(), "req", &response));
  // The path where the program cannot be started must not take the child either.
  FakeModule gone(dir, "gone");
  std::filesystem::remove(gone.path());
  EXPECT_EQ(ERR_IO, exchange(gone.path(), "req", &response));

  int status = 0;
  // Would return -1 if an exchange had already reaped it.
  ASSERT_EQ(own, waitpid(own, &status, 0));
  EXPECT_EQ(42, WEXITSTATUS(status));
}

TEST(XferCompat, BufferHoldsRequestThenResponse) {
  TempDir dir;
  FakeModule m(dir, "m");
  m.respond(std::string("\x00response", 9));
  // The same buffer and length serve both ways: 20 bytes go in, and afterwards length is 9.
  unsigned char buffer[AXO_MESSAGE_MAX];
  memcpy(buffer, "twenty bytes request", 20);
  uint32_t length = 20;
  // This test calls the library directly, not through exchange(), so it ignores the signal itself.
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(0, axo_xfer_command(m.path().c_str(), buffer, &length));
  EXPECT_EQ("twenty bytes request", m.request());
  EXPECT_EQ(std::string("\x00response", 9), std::string(reinterpret_cast<char*>(buffer), length));

  // A length past the buffer is refused before anything runs.
  std::filesystem::remove(m.path() + ".request");
  // One more than the buffer holds.
  length = AXO_MESSAGE_MAX + 1;
  EXPECT_EQ(ERR_GENERAL, axo_xfer_command(m.path().c_str(), buffer, &length));
  // Zeroed on refusal, so that the caller does not take the old buffer for a response.
  EXPECT_EQ(0u, length);
  // The earlier request file was removed above, so this speaks for the refused call alone.
  EXPECT_FALSE(m.called());
}

}  // namespace
