// axo-pgsql's host names, in a network namespace of the test's own where /etc/resolv.conf names
// a name server on the loopback that reads every query and answers none, /etc/hosts names
// db.test, and ports 5432 and 5433 of the loopback lead to the test's PostgreSQL server (which
// listens on a UNIX socket only). A name that the name server holds up costs a request no more
// than AXO_SQL_TIMEOUT (the resolver itself would wait 30 seconds a lookup), and does not keep
// the module from the next host of the list: its name is connected to at its address, on its
// own port, with time left for the query.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>

#include "axo/protocol.h"
#include "tests/sql/db_servers.h"
#include "tests/support/testkit.h"
#include "tests/support/wire.h"

namespace axo::test::sql {
namespace {

// The silent name server, and the two ports, which record where they were reached and relay
// each connection to the server's socket.
constexpr char kServers[] = R"(import select, socket, sys, threading
d, server = sys.argv[1], sys.argv[2]
dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
dns.bind(("127.0.0.1", 53))
dns_tcp = socket.socket()
dns_tcp.bind(("127.0.0.1", 53))
dns_tcp.listen()
ports = []
for port in (5432, 5433):
    p = socket.socket()
    p.bind(("127.0.0.1", port))
    p.listen()
    ports.append(p)
def relay(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    try:
        b.shutdown(socket.SHUT_WR)
    except OSError:
        pass
open(d + "/ready", "w").close()
while True:
    for p in select.select(ports, [], [])[0]:
        c, a = p.accept()
        with open(d + "/connected", "a") as f:
            f.write("%s:%d\n" % c.getsockname())
        u = socket.socket(socket.AF_UNIX)
        u.connect(server)
        threading.Thread(target=relay, args=(c, u), daemon=True).start()
        threading.Thread(target=relay, args=(u, c), daemon=True).start()
)";

// In the new namespaces: the loopback up, the two files in place (the mounts are private to the
// namespace), the servers started; then the module, with the request on standard input.
constexpr char kScript[] = R"(set -e
ip link set lo up
mount --bind "$1/resolv.conf" /etc/resolv.conf
mount --bind "$1/hosts" /etc/hosts
python3 "$1/servers.py" "$1" "$2" > /dev/null 2>&1 &
servers=$!
trap 'kill $servers' EXIT
i=0
while [ ! -e "$1/ready" ]; do i=$((i + 1)); [ $i -lt 400 ] || exit 99; sleep 0.05; done
"$3")";

TEST(PgsqlNames, ASilentNameServerCostsNoMoreThanTheTimeout) {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace of our own needs root";
  if (run({{"unshare", "-mn", "true"}}).status != 0)
    GTEST_SKIP() << "no mount and network namespace of our own here (unshare -mn)";
  PgServer server;
  if (!server.error().empty()) GTEST_SKIP() << server.error();
  PGconn* conn = PQconnectdb(server.conninfo().c_str());
  PGresult* res = PQexec(conn,
                         "CREATE TABLE users (name text, password text, uid int, gid int, "
                         "home text); INSERT INTO users VALUES ('joe', 'pw', 7, 8, '/home/joe')");
  ASSERT_EQ(PGRES_COMMAND_OK, PQresultStatus(res)) << PQerrorMessage(conn);
  PQclear(res);
  PQfinish(conn);

  const std::string passfile = server.socket_dir() + "/pgpass";
  const std::string joe = response2(0, {{1, "joe"}, {2, "7"}, {3, "8"}, {5, "/home/joe"}});
  const struct {
    std::string conninfo;
    std::string answer;
    const char* reached;  // where the ports saw the module (at start-up; the request keeps it)
  } cases[] = {
      {"host=db.example.org dbname=postgres user=axo", response2(ERR_IO, {}), ""},
      {"host=db.example.org,db.test port=5432,5433 dbname=postgres user=axo passfile=" + passfile,
       joe, "127.0.0.1:5433\n"},
      // A URI without ports gives each host an empty element of a port list: the default port.
      {"postgresql://axo@db.example.org,db.test/postgres?passfile=" + passfile, joe,
       "127.0.0.1:5432\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    write_file(dir / "hosts", "127.0.0.1 localhost\n127.0.0.1 db.test\n");
    write_file(dir / "servers.py", kServers);
    const auto start = std::chrono::steady_clock::now();
    const Outcome o =
        run({.argv = {"unshare", "-mn", "--propagation", "private", "sh", "-c", kScript, "sh",
                      dir.path(), server.socket_dir() + "/.s.PGSQL.5432", bin("axo-pgsql")},
             .input = request2({{1, "joe"}, {3, "pw"}}),
             .set = {{"AXO_PGSQL_CONNINFO", c.conninfo},
                     {"AXO_PGSQL_QUERY",
                      "SELECT password, name, uid, gid, home FROM users WHERE name = $account"},
                     {"AXO_SQL_TIMEOUT", "2"}}});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(c.answer, o.out) << c.conninfo << "\n" << o.err;
    // At most two waits of two seconds (the try at start-up, then the request's) and the
    // namespace's set-up.
    EXPECT_LT(took, std::chrono::seconds(15)) << c.conninfo;
    const std::string connected =
        access((dir / "connected").c_str(), F_OK) == 0 ? read_file(dir / "connected") : "";
    EXPECT_EQ(c.reached, connected) << c.conninfo;
  }
}

}  // namespace
}  // namespace axo::test::sql
