// The local transport against a server on a thread of the test: the half-close, the response
// limit, a close without a response and the second try, the time limit, and a path where nobody
// listens.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "axo/client.h"
#include "tests/client/client_fixture.h"
#include "tests/module/server_harness.h"

namespace {

using namespace axo::test;

int exchange(const std::string& path, const std::string& request, axo_packet* response) {
  axo_packet req = {};
  req.length = static_cast<uint32_t>(request.size());
  memcpy(req.data, request.data(), request.size());
  response->length = 99;
  return axo_xfer_local_packets(path.c_str(), &req, response);
}

TEST(XferLocal, HalfCloseEndsTheRequest) {
  TempDir dir;
  LocalServer server(dir / "sock", [](const std::string&) { return std::string("answer"); });
  axo_packet response;
  ASSERT_EQ(0, exchange(dir / "sock", "the request", &response));
  server.join();
  EXPECT_TRUE(server.saw_end()) << "the server waited for its time limit instead";
  EXPECT_EQ("the request", server.request());
  EXPECT_EQ("answer", std::string(reinterpret_cast<char*>(response.data), response.length));
}

TEST(XferLocal, StopsReadingAt512) {
  TempDir dir;
  // The server answers 600 bytes and keeps the connection open: the client must not wait for
  // the end of the stream once it holds 512 bytes.
  LocalServer server(
      dir / "sock", [](const std::string&) { return std::string(600, 'r'); }, true);
  axo_packet response;
  ASSERT_EQ(0, exchange(dir / "sock", "q", &response));
  EXPECT_EQ(512u, response.length);
  EXPECT_TRUE(server.release());
}

// A connection closed before any byte of the answer (a worker that died) is tried once more on a
// new connection; when that one is closed too, the exchange completes with an empty response.
TEST(XferLocal, TriesOnceMoreWhenClosedWithoutAnAnswer) {
  TempDir dir;
  int calls = 0;
  LocalServer server(
      dir / "sock", [&](const std::string&) { return ++calls == 1 ? "" : std::string("answer"); },
      false, 2);
  axo_packet response;
  ASSERT_EQ(0, exchange(dir / "sock", "the request", &response));
  EXPECT_EQ("answer", std::string(reinterpret_cast<char*>(response.data), response.length));
  server.stop();
  EXPECT_EQ(2, server.accepted());
  EXPECT_EQ("the request", server.request());
}

TEST(XferLocal, CloseWithoutResponse) {
  TempDir dir;
  LocalServer server(
      dir / "sock", [](const std::string&) { return std::string(); }, false, 3);
  const std::vector<int> before = open_fds();
  axo_packet response;
  EXPECT_EQ(0, exchange(dir / "sock", "", &response));
  EXPECT_EQ(0u, response.length);
  EXPECT_EQ(before, open_fds());
  server.stop();
  EXPECT_TRUE(server.saw_end());
  // Two connections, not a third.
  EXPECT_EQ(2, server.accepted());
}

// A server that drops the connection without reading the request resets it: tried once more.
TEST(XferLocal, TriesOnceMoreAfterAReset) {
  TempDir dir;
  const std::string path = dir / "sock";
  const int listener = local_listen(path, 4);
  ASSERT_GE(listener, 0);
  std::thread server([listener] {
    // Dropped once the request is in, unread, so that the close resets the connection.
    int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    pollfd p = {conn, POLLIN, 0};
    poll(&p, 1, 5000);
    close(conn);
    conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    char buf[64];
    while (read(conn, buf, sizeof buf) > 0) {
    }
    [[maybe_unused]] const ssize_t n = write(conn, "second", 6);
    close(conn);
  });
  axo_packet response;
  EXPECT_EQ(0, exchange(path, std::string(400, 'q'), &response));
  EXPECT_EQ("second", std::string(reinterpret_cast<char*>(response.data), response.length));
  shutdown(listener, SHUT_RDWR);
  server.join();
  close(listener);
}

// A server that never answers holds the client no longer than AXO_LOCAL_CLIENT_TIMEOUT: one that
// never accepts the connection, and one whose backlog is full, so that the connect itself waits.
// Run in a child with an alarm, so that a client without a limit fails the test instead of
// hanging it.
TEST(XferLocal, GivesUpAfterTheTimeLimit) {
  for (const bool backlog_full : {false, true}) {
    TempDir dir;
    const std::string path = dir / "sock";
    const int listener = local_listen(path, backlog_full ? 0 : 4);
    ASSERT_GE(listener, 0);
    int waiting = -1;
    if (backlog_full) {
      waiting = local_connect(path);
      ASSERT_GE(waiting, 0);
    }
    const std::string outcome = in_child([&] {
      alarm(20);
      setenv("AXO_LOCAL_CLIENT_TIMEOUT", "300", 1);
      const std::vector<int> before = open_fds();
      const auto start = std::chrono::steady_clock::now();
      axo_packet response;
      const int status = exchange(path, "q", &response);
      const auto took = std::chrono::steady_clock::now() - start;
      // The client counts whole milliseconds, so it may end a fraction of one before 300 ms.
      return std::to_string(status) + " " + std::to_string(response.length) +
             (took >= std::chrono::milliseconds(250) ? " waited" : " at once") +
             (before == open_fds() ? "" : " leaked a descriptor");
    });
    EXPECT_EQ("4 0 waited", outcome) << (backlog_full ? "backlog full" : "never accepted");
    if (waiting >= 0) close(waiting);
    close(listener);
  }
}

TEST(XferLocal, NobodyListening) {
  TempDir dir;
  // A socket file that nobody listens on, and a path with nothing at all.
  const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  strcpy(sa.sun_path, (dir / "dead").c_str());
  ASSERT_EQ(0, bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  const std::vector<int> before = open_fds();
  for (const std::string& path : {dir / "dead", dir / "missing"}) {
    const auto start = std::chrono::steady_clock::now();
    axo_packet response;
    EXPECT_EQ(ERR_IO, exchange(path, "q", &response)) << path;
    EXPECT_EQ(0u, response.length) << path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << path;
    EXPECT_EQ(before, open_fds()) << path;
  }
  close(sock);
}

TEST(XferLocal, CompatWrapper) {
  TempDir dir;
  LocalServer server(dir / "sock", [](const std::string& r) { return "re:" + r; });
  unsigned char buffer[AXO_MESSAGE_MAX];
  memcpy(buffer, "abc", 3);
  uint32_t length = 3;
  ASSERT_EQ(0, axo_xfer_local((dir / "sock").c_str(), buffer, &length));
  EXPECT_EQ("re:abc", std::string(reinterpret_cast<char*>(buffer), length));
}

}  // namespace
