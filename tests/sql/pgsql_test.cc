// axo-pgsql against a real PostgreSQL server that the test starts in a temporary directory (one
// server for the whole binary) and stops.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>

#include "axo/protocol.h"
#include "tests/module/server_harness.h"
#include "tests/sql/db_servers.h"
#include "tests/sql/sql_module_checks.h"

namespace axo::test::sql {
namespace {

// Runs the shared SQL module checks, and some tests of its own, on axo-pgsql with a live
// PostgreSQL server. PgDatabase hands the checks the module's name and environment and runs their
// SQL through libpq, on a connection separate from the module's. It connects at the first
// statement and again whenever it finds the connection lost. The fixture keeps one server for the
// suite and makes a new PgDatabase for each test, so tables outlast a test, and a test that stops
// the server must start it again for those that follow.
class PgDatabase : public Database {
 public:
  explicit PgDatabase(const PgServer& server) : server_(server) {}
  ~PgDatabase() override { PQfinish(conn_); }
  std::string name() const override { return "pgsql"; }
  Env env() const override { return {{"AXO_PGSQL_CONNINFO", server_.conninfo()}}; }
  void exec(const std::string& sql) override {
    PGresult* res = query(sql);
    const ExecStatusType s = PQresultStatus(res);
    // Both outcomes are successes: a command without rows, and a SELECT, even one that is run just
    // for its effect.
    EXPECT_TRUE(s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK)
        << sql << ": " << PQerrorMessage(conn_);
    PQclear(res);
  }
  // Gives the first field of the first row, "NULL" for an SQL null, and "(error)" if the statement
  // failed or found no row. The text is copied into value before PQclear frees the result it
  // points into.
  std::string scalar(const std::string& sql) override {
    PGresult* res = query(sql);
    std::string value = "(error)";
    if (PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) > 0)
      value = PQgetisnull(res, 0, 0) ? "NULL" : PQgetvalue(res, 0, 0);
    PQclear(res);
    return value;
  }

 private:
  // Connected anew when the server restarted under the connection.
  PGresult* query(const std::string& sql) {
    PGresult* res = PQexec(connection(), sql.c_str());
    // libpq notices a lost connection only when it uses it, so the status is checked after the
    // statement. An ordinary SQL error leaves the connection OK, and its result goes back to the
    // caller; after a loss the statement is sent once more on a new connection.
    if (PQstatus(conn_) == CONNECTION_OK) return res;
    PQclear(res);
    return PQexec(connection(), sql.c_str());
  }
  PGconn* connection() {
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
      // PQfinish accepts null, so the first connection and a later one take the same path.
      PQfinish(conn_);
      conn_ = PQconnectdb(server_.conninfo().c_str());
      // By default libpq prints the server's notices to standard error; this handler drops them.
      PQsetNoticeProcessor(
          conn_, [](void*, const char*) {}, nullptr);
      EXPECT_EQ(CONNECTION_OK, PQstatus(conn_)) << PQerrorMessage(conn_);
    }
    return conn_;
  }
  // Only a reference: the server has to outlive this object, as the fixture's static one does.
  const PgServer& server_;
  PGconn* conn_ = nullptr;
};

class Pgsql : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new PgServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // Without a server every test of the suite is skipped with the reason, and db_ stays null.
    if (!server_->error().empty()) GTEST_SKIP() << server_->error();
    db_ = std::make_unique<PgDatabase>(*server_);
  }

  static PgServer* server_;
  std::unique_ptr<PgDatabase> db_;
};
PgServer* Pgsql::server_;

TEST_F(Pgsql, Accounts) { check_accounts(*db_); }
TEST_F(Pgsql, Columns) { check_columns(*db_); }
TEST_F(Pgsql, PostQuery) { check_post_query(*db_); }
TEST_F(Pgsql, Methods) { check_methods(*db_); }
TEST_F(Pgsql, LookupMode) { check_lookup_mode(*db_); }
TEST_F(Pgsql, Refused) { check_refused(*db_); }
TEST_F(Pgsql, HungServer) {
  check_hung_server(*db_, [](int sig) { return server_->signal(sig); });
}

TEST_F(Pgsql, ConfigErrors) {
  // The first string lacks an equals sign, the second names an option that libpq does not know,
  // and the third opens a bracketed address without closing it.
  check_config_errors(*db_, {{"malformed connection string", {{"AXO_PGSQL_CONNINFO", "host"}}},
                             {"unknown option", {{"AXO_PGSQL_CONNINFO", "nosuch=1"}}},
                             {"malformed URI", {{"AXO_PGSQL_CONNINFO", "postgresql://[x"}}}});
}

const Items kJoe = {{CRED_ACCOUNT, "joe"}, {CRED_PASSWORD, "s3cret"}};

// A value that the column's type cannot hold matches no account: no account's id is "abc".
TEST_F(Pgsql, ValueOfAnotherType) {
  make_accounts(*db_);
  const Outcome o =
      ask(*db_, {{CRED_ACCOUNT, "abc"}, {CRED_PASSWORD, "x"}},
          {{"AXO_PGSQL_QUERY",
            "SELECT password, name, uid, gid, home FROM users WHERE uid = $account"}});
  EXPECT_EQ(response2(ERR_PERMANENT, {}), o.out) << o.err;
}

// No server where the connection string points: the module starts and answers 4, never 100.
TEST_F(Pgsql, DatabaseDown) {
  // The directory holds no socket, so connecting to it fails at once.
  TempDir empty;
  // The second string leaves out database and user, which libpq then fills in from its defaults;
  // the answer must be the same.
  for (const std::string& conninfo :
       {"host=" + empty.path() + " dbname=postgres user=axo", "host=" + empty.path()}) {
    const Outcome o = ask(*db_, kJoe, {{"AXO_PGSQL_CONNINFO", conninfo}});
    EXPECT_EQ(response2(ERR_IO, {}), o.out) << conninfo;
    EXPECT_EQ(ERR_IO, o.status);
  }
}

TEST_F(Pgsql, WrongPasswordForTheDatabase) {
  TempDir dir;
  // The stars match any host, port and database, so libpq does find this entry for axo and sends
  // the wrong password to the live server.
  write_file(dir / "pgpass", "*:*:*:axo:wrong\n", 0600);
  const Outcome o =
      ask(*db_, kJoe,
          {{"AXO_PGSQL_CONNINFO", "host=" + server_->socket_dir() +
                                      " dbname=postgres user=axo passfile=" + (dir / "pgpass")}});
  // A refusal of the module's own login counts as a database failure, since it says nothing about
  // joe's password.
  EXPECT_EQ(ERR_IO, o.status);
  EXPECT_EQ(std::string::npos, o.err.find("pg-s3cret"));
  // The password file is called "pgpass" here, so the bare word can be searched for.
  EXPECT_EQ(std::string::npos, o.err.find("wrong"));
}

// A dead host first in the list, the live server second: libpq moves on, the module serves.
TEST_F(Pgsql, Failover) {
  make_accounts(*db_);
  TempDir dead;
  // Two socket directories separated by a comma form libpq's host list, tried in order; the
  // password file is the server's own.
  const std::string hosts = "host=" + dead.path() + "," + server_->socket_dir() +
                            " dbname=postgres user=axo passfile=" + server_->socket_dir() +
                            "/pgpass";
  // With target_session_attrs=read-write libpq also has to find out whether the session can write
  // before it accepts a host, so the second string covers that longer way to a connection.
  for (const std::string& conninfo : {hosts, hosts + " target_session_attrs=read-write"}) {
    const Outcome o = ask(*db_, kJoe, {{"AXO_PGSQL_CONNINFO", conninfo}});
    EXPECT_EQ(success("joe", "1000", "100", "/home/joe", "Joe Bloggs", "/bin/sh"), o.out)
        << conninfo << "\n"
        << o.err;
  }
}

// A long-running module outlives a restart of its server: 4 while the server is down, served
// again afterwards by the same process.
TEST_F(Pgsql, ServerRestart) {
  make_accounts(*db_);
  TempDir run_dir;
  const std::string sock = run_dir / "pgsql.sock";
  Env env = db_->env();
  env["AXO_PGSQL_QUERY"] = kQuery;
  // Adds 1 for each login that succeeds, which the total below relies on.
  env["AXO_PGSQL_POSTQUERY"] = "UPDATE users SET logins = logins + 1 WHERE name = $account";
  env["PATH"] = "/usr/bin:/bin";
  Server module({bin("axo-pgsql-local"), sock}, env);
  ASSERT_TRUE(module.started()) << module.errors();
  const std::string req = request2(kJoe);
  const std::string joe = success("joe", "1000", "100", "/home/joe", "Joe Bloggs", "/bin/sh");

  EXPECT_EQ(joe, local_exchange(sock, req));
  ASSERT_TRUE(server_->stop()) << server_->error();
  // Asked twice, to cover both the request that follows the loss of the connection and one made
  // while the server is still down.
  EXPECT_EQ(response2(ERR_IO, {}), local_exchange(sock, req));
  EXPECT_EQ(response2(ERR_IO, {}), local_exchange(sock, req));
  ASSERT_TRUE(server_->start()) << server_->error();
  EXPECT_EQ(joe, local_exchange(sock, req));
  EXPECT_EQ(joe, local_exchange(sock, req));
  // 1 login before the stop and 2 after the start give 3. The adapter's own connection broke in
  // the restart too, and query() replaces it here.
  EXPECT_EQ("3", db_->scalar("SELECT logins FROM users WHERE name = 'joe'"));

  // A connection that the server ends under the module is opened again for the same request.
  db_->exec(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> "
      "pg_backend_pid() AND usename = 'axo'");
  EXPECT_EQ(joe, local_exchange(sock, req));
  EXPECT_TRUE(module.running());
  // The same process has served all the requests above, and it must still end with status 0 when
  // told to.
  EXPECT_EQ(0, module.terminate());
  EXPECT_EQ(std::string::npos, module.errors().find("pg-s3cret"));
}

}  // namespace
}  // namespace axo::test::sql
