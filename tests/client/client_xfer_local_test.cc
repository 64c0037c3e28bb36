// The local transport against a server on a thread of the test: the half-close, the response
// limit, a close without a response, and a path where nobody listens.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

#include "axo/client.h"
#include "tests/client/client_fixture.h"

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

TEST(XferLocal, CloseWithoutResponse) {
  TempDir dir;
  LocalServer server(dir / "sock", [](const std::string&) { return std::string(); });
  axo_packet response;
  EXPECT_EQ(0, exchange(dir / "sock", "", &response));
  EXPECT_EQ(0u, response.length);
  server.join();
  EXPECT_TRUE(server.saw_end());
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
