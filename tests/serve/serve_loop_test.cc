// The connection loop with a line protocol of the test's own, served by a forked child: long-lived
// connections carrying several exchanges, a handler that blocks, deadlines, input and output
// limits, and the stop. The child writes what the loop told it (drained, closed and why) to an
// event file that the tests read.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "serve/serve.h"
#include "tests/support/testkit.h"

namespace axo::test {
namespace {

using Clock = std::chrono::steady_clock;
using serve::Closed;
using serve::Connection;

// ---- The child's protocol: one command per line. ----

FILE* events;

void note(const std::string& line) {
  fputs((line + "\n").c_str(), events);
  fflush(events);
}

void say(Connection& c, std::string_view text) { (void)c.send(text.data(), text.size()); }

void opened(Connection& c) { say(c, "hi\n"); }

// "sleep MS" blocks the whole process, "budget MS" sets the deadline, "big N" answers N bytes,
// "bye" ends the connection after its answer, "stop" stops the server; anything else is echoed.
size_t received(Connection& c, std::span<const char> input, bool end) {
  const std::string_view all(input.data(), input.size());
  size_t used = 0;
  for (size_t nl; (nl = all.find('\n', used)) != std::string_view::npos; used = nl + 1) {
    const std::string line(all.substr(used, nl - used));
    if (line.rfind("sleep ", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(line.substr(6))));
      say(c, "slept\n");
    } else if (line.rfind("budget ", 0) == 0) {
      c.set_budget(std::stoi(line.substr(7)));
      say(c, "ok\n");
    } else if (line.rfind("big ", 0) == 0) {
      say(c, std::string(std::stoul(line.substr(4)), 'x') + "\n");
    } else if (line == "bye" || line == "stop") {
      say(c, line + "\n");
      c.close_after_send();
      if (line == "stop") serve::stop_serving();
      return nl + 1;
    } else {
      say(c, line + "\n");
    }
  }
  if (end) {
    say(c, "end\n");
    c.close_after_send();
  } else if (all.size() - used >= 64) {
    c.close();  // a line too long
  }
  return used;
}

void drained(Connection&) { note("drained"); }

void closed(Connection&, Closed why) {
  const char* names[] = {"protocol", "peer", "deadline", "stopping", "memory"};
  note(std::string("closed ") + names[static_cast<int>(why)]);
}

const serve::Protocol kLines = {
    .input_max = 64,
    .first_budget_ms = 20000,
    .opened = opened,
    .received = received,
    .drained = drained,
    .closed = closed,
};

// ---- The test's side. ----

class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un sa = address();
    ASSERT_EQ(0, bind(listener, reinterpret_cast<const sockaddr*>(&sa), sizeof sa));
    ASSERT_EQ(0, listen(listener, 64));
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      signal(SIGPIPE, SIG_IGN);
      events = fopen((dir / "events").c_str(), "w");
      const int result = serve::serve_connections(listener, kLines);
      note("returned " + std::to_string(result));
      _exit(0);
    }
    close(listener);
  }
  void TearDown() override {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  sockaddr_un address() const {
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    const std::string path = dir / "sock";
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    return sa;
  }
  // A client, greeted.
  int connect_client() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un sa = address();
    if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return -1;
    EXPECT_EQ("hi", line(fd));
    return fd;
  }
  std::string events_text() const { return read_file(dir / "events"); }
  // Waits until the event file holds `text`, for at most ten seconds.
  bool event(const std::string& text) const {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (events_text().find(text) == std::string::npos) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  static void put(int fd, const std::string& text) {
    ASSERT_EQ(static_cast<ssize_t>(text.size()), send(fd, text.data(), text.size(), MSG_NOSIGNAL));
  }
  // The next line from the server without its line feed; "EOF" at the end of its stream, "TIMEOUT"
  // when none came within the bound.
  static std::string line(int fd, int timeout_ms = 20000) {
    std::string got;
    for (char ch;;) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return "TIMEOUT";
      const ssize_t n = read(fd, &ch, 1);
      if (n <= 0) return got.empty() ? "EOF" : got;
      if (ch == '\n') return got;
      got += ch;
    }
  }

  TempDir dir;
  pid_t pid_ = -1;
};

TEST_F(Loop, LongLivedConnectionsCarrySeveralExchangesEach) {
  std::vector<int> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(connect_client());
    ASSERT_GE(clients.back(), 0);
  }
  for (int round = 0; round < 3; ++round)
    for (size_t i = 0; i < clients.size(); ++i) {
      const std::string text = "c" + std::to_string(i) + " r" + std::to_string(round);
      put(clients[i], text + "\n");
      EXPECT_EQ(text, line(clients[i]));
    }
  // Several lines in one write, and one line in pieces.
  put(clients[0], "a\nb\nc\nd");
  EXPECT_EQ("a", line(clients[0]));
  EXPECT_EQ("b", line(clients[0]));
  EXPECT_EQ("c", line(clients[0]));
  put(clients[0], "e\nbye\n");
  EXPECT_EQ("de", line(clients[0]));
  EXPECT_EQ("bye", line(clients[0]));
  EXPECT_EQ("EOF", line(clients[0]));
  EXPECT_TRUE(event("closed protocol"));
  // The end of a client's stream reaches the protocol with what is left.
  put(clients[1], "last\n");
  shutdown(clients[1], SHUT_WR);
  EXPECT_EQ("last", line(clients[1]));
  EXPECT_EQ("end", line(clients[1]));
  EXPECT_EQ("EOF", line(clients[1]));
  for (int fd : clients) close(fd);
}

TEST_F(Loop, SilentClientsHoldUpNobody) {
  const int silent = connect_client(), half = connect_client(), talker = connect_client();
  put(half, "never ends");
  for (int i = 0; i < 5; ++i) {
    put(talker, "ping\n");
    EXPECT_EQ("ping", line(talker));
  }
  // Both still there, and still served when they speak.
  put(silent, "late\n");
  EXPECT_EQ("late", line(silent));
  put(half, "\n");
  EXPECT_EQ("never ends", line(half));
  for (int fd : {silent, half, talker}) close(fd);
}

TEST_F(Loop, DeadlineClosesAClientButBytesInTimeAreServedFirst) {
  const int idle = connect_client(), late = connect_client(), busy = connect_client();
  put(idle, "budget 300\n");
  EXPECT_EQ("ok", line(idle));
  put(late, "budget 300\n");
  EXPECT_EQ("ok", line(late));
  // The process is held up past both deadlines; the line that `late` sent meanwhile, before its
  // deadline, is still answered, and only then is it closed.
  put(busy, "sleep 800\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  put(late, "in time\n");
  EXPECT_EQ("slept", line(busy));
  EXPECT_EQ("in time", line(late));
  EXPECT_EQ("EOF", line(late));
  EXPECT_EQ("EOF", line(idle));
  EXPECT_TRUE(event("closed deadline\nclosed deadline\n")) << events_text();
  // The busy one had no budget set: it is still served.
  put(busy, "still\n");
  EXPECT_EQ("still", line(busy));
  for (int fd : {idle, late, busy}) close(fd);
}

TEST_F(Loop, LineLongerThanTheInputLimitEndsOnlyItsConnection) {
  const int flooder = connect_client(), other = connect_client();
  put(flooder, std::string(100, 'z'));
  EXPECT_EQ("EOF", line(flooder));
  EXPECT_TRUE(event("closed protocol"));
  put(other, "fine\n");
  EXPECT_EQ("fine", line(other));
  close(flooder);
  close(other);
}

TEST_F(Loop, OutputWaitsForASlowReaderWithoutHoldingOthers) {
  const int slow = connect_client(), other = connect_client();
  // Far more than a socket takes at once; the client reads none of it for now.
  constexpr size_t kBig = 8 * 1024 * 1024;
  put(slow, "big " + std::to_string(kBig) + "\n");
  put(other, "meanwhile\n");
  EXPECT_EQ("meanwhile", line(other));
  EXPECT_EQ(std::string::npos, events_text().find("drained"));
  std::string got;
  char buf[65536];
  while (got.size() < kBig + 1) {
    const ssize_t n = read(slow, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(std::string(kBig, 'x') + "\n", got);
  EXPECT_TRUE(event("drained"));
  put(slow, "after\n");
  EXPECT_EQ("after", line(slow));
  close(slow);
  close(other);
}

TEST_F(Loop, StopAnswersThenClosesTheRestAndReturns) {
  const int idle = connect_client(), stopper = connect_client();
  put(stopper, "stop\n");
  EXPECT_EQ("stop", line(stopper));
  EXPECT_EQ("EOF", line(stopper));
  EXPECT_EQ("EOF", line(idle));
  EXPECT_TRUE(event("returned 0"));
  const std::string text = events_text();
  EXPECT_NE(std::string::npos, text.find("closed stopping")) << text;
  EXPECT_NE(std::string::npos, text.find("closed protocol")) << text;
  int status;
  ASSERT_EQ(pid_, waitpid(pid_, &status, 0));
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(idle);
  close(stopper);
}

}  // namespace
}  // namespace axo::test
