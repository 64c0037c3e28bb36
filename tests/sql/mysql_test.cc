// axo-mysql against a real MariaDB server that the test starts in a temporary directory (one
// server for the whole binary, --skip-networking on a socket of its own) and stops.
#include <gtest/gtest.h>
#include <mysql.h>

#include <memory>

#include "axo/protocol.h"
#include "tests/module/server_harness.h"
#include "tests/sql/db_servers.h"
#include "tests/sql/sql_module_checks.h"

namespace axo::test::sql {
namespace {

// Runs the shared SQL module checks, and some tests of its own, on axo-mysql with a live MariaDB
// server. MariaDatabase is the adapter that the checks work through: it names the module, supplies
// its environment, and runs SQL on a connection separate from the module's. The fixture starts one
// server for the suite and gives each test a new adapter, so the tests share the server's data but
// not a connection. A test that stops or suspends the server has to bring it back, because later
// tests use the same one.
class MariaDatabase : public Database {
 public:
  explicit MariaDatabase(const MariaServer& server) : server_(server) {}
  ~MariaDatabase() override {
    if (conn_ != nullptr) mysql_close(conn_);
  }
  std::string name() const override { return "mysql"; }
  Env env() const override { return {{"AXO_MYSQL_OPTIONS", server_.options_file()}}; }
  void exec(const std::string& sql) override {
    EXPECT_EQ(0, query(sql)) << sql << ": " << mysql_error(conn_);
    // A result set left unread would make the next statement on this connection fail as out of
    // sync. Statements without rows give null here.
    MYSQL_RES* res = mysql_store_result(conn_);
    if (res != nullptr) mysql_free_result(res);
  }
  // Gives the first column of the first row. "(error)" stands for a failed statement, no result
  // set or no row, and "NULL" for an SQL null, so a comparison in a test fails with a readable
  // value.
  std::string scalar(const std::string& sql) override {
    std::string value = "(error)";
    if (query(sql) != 0) return value;
    MYSQL_RES* res = mysql_store_result(conn_);
    if (res == nullptr) return value;
    if (MYSQL_ROW row = mysql_fetch_row(res)) value = row[0] != nullptr ? row[0] : "NULL";
    mysql_free_result(res);
    return value;
  }

 private:
  // Standard SQL literals, as the checks write them: a backslash is an ordinary byte. Connected
  // anew when the server restarted under the connection.
  int query(const std::string& sql) {
    // The first round may find an old connection dead; the second then opens a new one and sends
    // the statement again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (conn_ == nullptr) {
        conn_ = mysql_init(nullptr);
        mysql_optionsv(conn_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        mysql_optionsv(conn_, MYSQL_READ_DEFAULT_FILE, server_.options_file().c_str());
        mysql_optionsv(conn_, MYSQL_READ_DEFAULT_GROUP, "client");
        // The null arguments leave socket, user, password and database to the [client] group of
        // the option file, so the options above must be set before this call.
        if (mysql_real_connect(conn_, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0) ==
                nullptr ||
            mysql_query(conn_, "SET sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')") != 0) {
          ADD_FAILURE() << "connecting: " << mysql_error(conn_);
          // The handle is kept, since exec() reads the error text from it.
          return -1;
        }
      }
      const int rc = mysql_real_query(conn_, sql.data(), sql.size());
      // Errors of the client library start at 2000, such as 2006 for a server that has gone away,
      // and lead to a new connection. An error from the server, such as 1146 for a missing table,
      // is returned without another try.
      if (rc == 0 || mysql_errno(conn_) < 2000) return rc;
      mysql_close(conn_);
      conn_ = nullptr;
    }
    return -1;
  }
  // Only a reference: the server object must outlive this one. The fixture sees to that by
  // deleting the server after the last test.
  const MariaServer& server_;
  MYSQL* conn_ = nullptr;
};

class Mysql : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new MariaServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // The skip returns from SetUp, so db_ stays null and the test body does not run.
    if (!server_->error().empty()) GTEST_SKIP() << server_->error();
    db_ = std::make_unique<MariaDatabase>(*server_);
  }

  static MariaServer* server_;
  std::unique_ptr<MariaDatabase> db_;
};
MariaServer* Mysql::server_;

TEST_F(Mysql, Accounts) { check_accounts(*db_); }
TEST_F(Mysql, Columns) { check_columns(*db_); }
TEST_F(Mysql, PostQuery) { check_post_query(*db_); }
TEST_F(Mysql, Methods) { check_methods(*db_); }
TEST_F(Mysql, LookupMode) { check_lookup_mode(*db_); }
TEST_F(Mysql, Refused) { check_refused(*db_); }
TEST_F(Mysql, HungServer) {
  // server_ is static, so the lambda can use it without a capture.
  check_hung_server(*db_, [](int sig) { return server_->signal(sig); });
}

TEST_F(Mysql, ConfigErrors) {
  TempDir dir;
  // Writes an option file into dir and returns the environment that points the module to it; dir
  // must live until the checks have run.
  const auto file = [&](const std::string& name, const std::string& content) {
    write_file(dir / name, content, 0600);
    return Env{{"AXO_MYSQL_OPTIONS", dir / name}};
  };
  check_config_errors(*db_, {{"options unset", {{"AXO_MYSQL_OPTIONS", ""}}},
                             {"no such file", {{"AXO_MYSQL_OPTIONS", dir / "none.cnf"}}},
                             {"unclosed group", file("a.cnf", "[client\nuser = axo\n")},
                             {"option before a group", file("b.cnf", "user = axo\n[client]\n")},
                             {"not an option", file("c.cnf", "[client]\nuser axo = x y\n")},
                             {"no client group", file("d.cnf", "[mysqld]\nuser = axo\n")}});
  // The password in a file is never shown, also when the file is at fault.
  const Outcome o = ask(*db_, {{CRED_ACCOUNT, "joe"}},
                        file("e.cnf", "[client]\npassword = hush-hush\nnot valid here!\n"));
  EXPECT_EQ(ERR_CONFIG, o.status);
  EXPECT_EQ(
      "axo-mysql: error: " + dir / "e.cnf" + ":3: not an option name, nor one followed by '='\n",
      o.err);
  EXPECT_EQ(std::string::npos, o.err.find("hush"));
}

const Items kJoe = {{CRED_ACCOUNT, "joe"}, {CRED_PASSWORD, "s3cret"}};

// No server at the socket that the option file names: the module starts and answers 4.
TEST_F(Mysql, DatabaseDown) {
  TempDir dir;
  write_file(dir / "client.cnf",
             "[client]\nsocket = " + dir / "none.sock" + "\nuser = axo\npassword = x\n", 0600);
  const Outcome o = ask(*db_, kJoe, {{"AXO_MYSQL_OPTIONS", dir / "client.cnf"}});
  EXPECT_EQ(response2(ERR_IO, {}), o.out) << o.err;
  EXPECT_EQ(ERR_IO, o.status);
  // Here the server is up but refuses the module's own login. That is reported as a database
  // failure, not as a wrong password of joe's.
  write_file(dir / "wrong.cnf",
             "[client]\nsocket = " + server_->socket() + "\nuser = axo\npassword = wrong\n", 0600);
  const Outcome denied = ask(*db_, kJoe, {{"AXO_MYSQL_OPTIONS", dir / "wrong.cnf"}});
  EXPECT_EQ(ERR_IO, denied.status) << denied.err;
  // The file name "wrong.cnf" may appear in the message, so the search is for the password at the
  // end of a line.
  EXPECT_EQ(std::string::npos, denied.err.find("wrong\n"));
}

// A long-running module outlives a restart of its server.
TEST_F(Mysql, ServerRestart) {
  make_accounts(*db_);
  TempDir run_dir;
  const std::string sock = run_dir / "mysql.sock";
  Env env = db_->env();
  env["AXO_MYSQL_QUERY"] = kQuery;
  // Counts the successful logins in the table, for the check of the total below.
  env["AXO_MYSQL_POSTQUERY"] = "UPDATE users SET logins = logins + 1 WHERE name = $account";
  env["PATH"] = "/usr/bin:/bin";
  Server module({bin("axo-mysql-local"), sock}, env);
  ASSERT_TRUE(module.started()) << module.errors();
  const std::string req = request2(kJoe);
  const std::string joe = success("joe", "1000", "100", "/home/joe", "Joe Bloggs", "/bin/sh");

  EXPECT_EQ(joe, local_exchange(sock, req));
  ASSERT_TRUE(server_->stop());
  EXPECT_EQ(response2(ERR_IO, {}), local_exchange(sock, req));
  EXPECT_EQ(response2(ERR_IO, {}), local_exchange(sock, req));
  ASSERT_TRUE(server_->start()) << server_->error();
  EXPECT_EQ(joe, local_exchange(sock, req));
  EXPECT_EQ(joe, local_exchange(sock, req));
  // One success before the stop and two after it make 3; the two requests answered with ERR_IO add
  // nothing.
  EXPECT_EQ("3", db_->scalar("SELECT logins FROM users WHERE name = 'joe'"));

  // A connection that the server ends under the module is opened again for the same request.
  const std::string id = db_->scalar(
      "SELECT id FROM information_schema.processlist WHERE user = 'axo' AND id <> "
      "CONNECTION_ID() LIMIT 1");
  // The query above left out the adapter's own connection, so this ends one that the module holds.
  db_->exec("KILL " + id);
  EXPECT_EQ(joe, local_exchange(sock, req));
  EXPECT_TRUE(module.running());
  EXPECT_EQ(0, module.terminate());
  EXPECT_EQ(std::string::npos, module.errors().find("my-s3cret"));
}

}  // namespace
}  // namespace axo::test::sql
