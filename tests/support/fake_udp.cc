// fake-udp DROP LOG STATUS [FACTS-HEX]: a UDP module on 127.0.0.1 at a free port, which it
// prints as its first line. It ignores the first DROP datagrams and answers every later one with
// STATUS, the request's random bytes echoed, the facts given in hex, and the final 0. After each
// datagram it writes the number received so far to LOG and the datagram itself to LOG.request.
// Runs until it is stopped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4) return 1;
  const long drop = atol(argv[1]);
  const std::string log = argv[2];
  const int status = atoi(argv[3]);
  std::string facts;
  for (const char* h = argc > 4 ? argv[4] : ""; h[0] != 0 && h[1] != 0; h += 2)
    facts.push_back(static_cast<char>(std::stoi(std::string(h, 2), nullptr, 16)));

  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 1;
  printf("%u\n", ntohs(addr.sin_port));
  fflush(stdout);

  for (long received = 1;; ++received) {
    char buf[2048];
    sockaddr_in from;
    socklen_t fromlen = sizeof from;
    const ssize_t n =
        recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
    if (n < 0) return 1;
    const std::string request(buf, static_cast<size_t>(n));
    std::ofstream(log + ".request", std::ios::binary) << request;
    std::ofstream(log) << received << "\n";
    if (received <= drop) continue;
    size_t count = request.size() >= 2 ? static_cast<unsigned char>(request[1]) : 0;
    if (count > request.size() - 2) count = request.size() >= 2 ? request.size() - 2 : 0;
    std::string reply(1, static_cast<char>(status));
    reply += static_cast<char>(count);
    reply += request.substr(2, count) + facts + std::string(1, '\0');
    sendto(sock, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromlen);
  }
}
