// axo-pgsql's host names, in a network namespace of the test's own where /etc/resolv.conf names
// a name server on the loopback that reads every query and answers none, and /etc/hosts names
// db.test. A name that the name server holds up costs a request no more than AXO_SQL_TIMEOUT
// (the resolver itself would wait 30 seconds a lookup), and does not keep the module from the
// next host of the list, whose name is connected to at its address and on its own port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "axo/protocol.h"
#include "tests/support/testkit.h"
#include "tests/support/wire.h"

namespace axo::test {
namespace {

// The silent name server, and a database port (5433) that records whom it accepted and closes.
constexpr char kServers[] = R"(import socket, sys
d = sys.argv[1]
dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
dns.bind(("127.0.0.1", 53))
dns_tcp = socket.socket()
dns_tcp.bind(("127.0.0.1", 53))
dns_tcp.listen()
db = socket.socket()
db.bind(("127.0.0.1", 5433))
db.listen()
open(d + "/ready", "w").close()
while True:
    c, a = db.accept()
    with open(d + "/connected", "a") as f:
        f.write("%s:%d\n" % c.getsockname())
    c.close()
)";

// In the new namespaces: the loopback up, the two files in place (the mounts are private to the
// namespace), the servers started; then the module, with the request on standard input.
constexpr char kScript[] = R"(set -e
ip link set lo up
mount --bind "$1/resolv.conf" /etc/resolv.conf
mount --bind "$1/hosts" /etc/hosts
python3 "$1/servers.py" "$1" > /dev/null 2>&1 &
servers=$!
trap 'kill $servers' EXIT
i=0
while [ ! -e "$1/ready" ]; do i=$((i + 1)); [ $i -lt 400 ] || exit 99; sleep 0.05; done
"$2")";

TEST(PgsqlNames, ASilentNameServerCostsNoMoreThanTheTimeout) {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace of our own needs root";
  if (run({{"unshare", "-mn", "true"}}).status != 0)
    GTEST_SKIP() << "no mount and network namespace of our own here (unshare -mn)";
  const struct {
    const char* conninfo;
    bool reached;  // whether the database port saw the module, at db.test's address
  } cases[] = {
      {"host=db.example.org dbname=axo user=axo", false},
      {"host=db.example.org,db.test port=5432,5433 dbname=axo user=axo", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    write_file(dir / "hosts", "127.0.0.1 localhost\n127.0.0.1 db.test\n");
    write_file(dir / "servers.py", kServers);
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = run({.argv = {"unshare", "-mn", "--propagation", "private", "sh", "-c",
                                    kScript, "sh", dir.path(), bin("axo-pgsql")},
                           .input = request2({{1, "joe"}, {3, "pw"}}),
                           .set = {{"AXO_PGSQL_CONNINFO", c.conninfo},
                                   {"AXO_PGSQL_QUERY", "SELECT 1 WHERE $account = ''"},
                                   {"AXO_SQL_TIMEOUT", "1"}}});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(response2(ERR_IO, {}), o.out) << c.conninfo << "\n" << o.err;
    // Two waits of a second (the try at start-up, then the request's) and the namespace's set-up.
    EXPECT_LT(took, std::chrono::seconds(12)) << c.conninfo;
    // Once at start-up, once for the request.
    const std::string connected =
        access((dir / "connected").c_str(), F_OK) == 0 ? read_file(dir / "connected") : "";
    EXPECT_EQ(c.reached ? "127.0.0.1:5433\n127.0.0.1:5433\n" : "", connected) << c.conninfo;
  }
}

}  // namespace
}  // namespace axo::test
