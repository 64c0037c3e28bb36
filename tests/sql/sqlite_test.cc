// axo-sqlite against a real SQLite database file, made in a temporary directory by the test
// through SQLite's own library.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "axo/protocol.h"
#include "tests/module/server_harness.h"
#include "tests/sql/sql_module_checks.h"

namespace axo::test::sql {
namespace {

// The test's own connection stays open for the object's whole life, while the module under test is
// given only the path through env(). Both work on the same file, so exec() changes what a module
// run sees, and scalar() reads what a run left behind.
class SqliteFile : public Database {
 public:
  // path_ is built from dir_, which works because dir_ is declared first. A failed open is
  // reported with EXPECT, since gtest's ASSERT macros cannot be used in a constructor.
  SqliteFile() : path_(dir_ / "accounts.db") {
    EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(path_.c_str(), &db_,
                                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr));
  }
  // The body runs before the members are destroyed, so the connection is closed while dir_ still
  // exists.
  ~SqliteFile() override { sqlite3_close(db_); }
  std::string name() const override { return "sqlite"; }
  Env env() const override { return {{"AXO_SQLITE_DATABASE", path_}}; }
  void exec(const std::string& sql) override {
    char* error = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error))
        << sql << ": " << (error != nullptr ? error : "");
    // On success error is still null, which sqlite3_free accepts.
    sqlite3_free(error);
  }
  // Gives the first column of the first row as text. A statement that does not compile or yields
  // no row gives "(error)", and an SQL NULL gives "NULL", so a failed query cannot pass for an
  // empty value.
  std::string scalar(const std::string& sql) override {
    sqlite3_stmt* stmt = nullptr;
    std::string value = "(error)";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      // The text belongs to the statement, so it is copied before sqlite3_finalize releases it.
      value = text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
    }
    sqlite3_finalize(stmt);
    return value;
  }
  const std::string& path() const { return path_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string path_;
  sqlite3* db_ = nullptr;
};

// gtest builds a new fixture for each test, so each one starts with its own empty database.
class Sqlite : public ::testing::Test {
 protected:
  SqliteFile db_;
};

TEST_F(Sqlite, Accounts) { check_accounts(db_); }
TEST_F(Sqlite, Columns) { check_columns(db_); }
TEST_F(Sqlite, PostQuery) { check_post_query(db_); }
TEST_F(Sqlite, Methods) { check_methods(db_); }
TEST_F(Sqlite, LookupMode) { check_lookup_mode(db_); }
TEST_F(Sqlite, Refused) {
  check_refused(db_);
  const Outcome o = ask(db_, {{CRED_ACCOUNT, "joe"}, {CRED_PASSWORD, "s3cret"}},
                        {{"AXO_SQLITE_QUERY", std::string(kQuery) + "; DELETE FROM users"}});
  EXPECT_EQ(ERR_CONFIG, o.status) << "a second statement is refused, never run";
  // Counted through the test's own connection after the run: a DELETE that ran would have left 0.
  EXPECT_EQ("13", db_.scalar("SELECT COUNT(*) FROM users"));
}

TEST_F(Sqlite, ConfigErrors) {
  write_file(db_.dir() / "text", "not a database, but long enough to be read as one......\n");
  check_config_errors(db_, {{"database unset", {{"AXO_SQLITE_DATABASE", ""}}},
                            {"no such file", {{"AXO_SQLITE_DATABASE", db_.dir() / "none.db"}}},
                            {"not a database", {{"AXO_SQLITE_DATABASE", db_.dir() / "text"}}},
                            {"a directory", {{"AXO_SQLITE_DATABASE", db_.dir().path()}}}});
  struct stat st;
  // SQLite can create a missing file on opening it, so a failed stat shows that the module did not
  // ask for that.
  EXPECT_NE(0, stat((db_.dir() / "none.db").c_str(), &st)) << "the file is never created";
}

// A long-running module whose file turns unreadable answers 4, never 100, and serves again once
// the file is whole, without a restart. A table made after start-up is found.
TEST_F(Sqlite, UnreadableFileAndLateTable) {
  // SQLite leaves a new file empty until something is written. This table makes it a valid
  // database that lacks only the one the query needs.
  db_.exec("CREATE TABLE other (x INTEGER)");
  TempDir run_dir;
  const std::string sock = run_dir / "sqlite.sock";
  Env env = db_.env();
  env["AXO_SQLITE_QUERY"] = kQuery;
  env["PATH"] = "/usr/bin:/bin";
  Server server({bin("axo-sqlite-local"), sock}, env);
  ASSERT_TRUE(server.started()) << server.errors();
  const std::string req = request2({{CRED_ACCOUNT, "joe"}, {CRED_PASSWORD, "s3cret"}});
  const std::string joe = success("joe", "1000", "100", "/home/joe", "Joe Bloggs", "/bin/sh");

  EXPECT_EQ(response2(ERR_CONFIG, {}), local_exchange(sock, req)) << "no table yet";
  make_accounts(db_);
  EXPECT_EQ(joe, local_exchange(sock, req));

  // The header overwritten in place: the same file, no longer readable as a database.
  const std::string whole = read_file(db_.path());
  {
    // Opening for both reading and writing keeps the file's length and later pages. The 32 bytes
    // replace SQLite's 16-byte signature and the header fields after it, and the end of the block
    // closes the stream, so they are written before the next request.
    std::fstream f(db_.path(), std::ios::in | std::ios::out | std::ios::binary);
    f.write("garbage garbage garbage garbage!", 32);
  }
  EXPECT_EQ(response2(ERR_IO, {}), local_exchange(sock, req));
  // The second request shows that the first failure neither ended the server nor changed its
  // answer.
  EXPECT_EQ(response2(ERR_IO, {}), local_exchange(sock, req));
  write_file(db_.path(), whole);
  EXPECT_EQ(joe, local_exchange(sock, req));
  EXPECT_TRUE(server.running());
  EXPECT_EQ(0, server.terminate());
}

// Another process holding the file locked: a request waits for it as long as AXO_SQL_TIMEOUT
// allows, answers 4 after that, and is served once the lock is gone.
TEST_F(Sqlite, LockedDatabase) {
  make_accounts(db_);
  const Items joe_login = {{CRED_ACCOUNT, "joe"}, {CRED_PASSWORD, "s3cret"}};
  const std::string joe = success("joe", "1000", "100", "/home/joe", "Joe Bloggs", "/bin/sh");
  // The lock belongs to db_'s connection and lasts until the COMMIT below, across the whole first
  // run and the start of the second.
  db_.exec("BEGIN EXCLUSIVE");
  db_.exec("UPDATE users SET logins = 7 WHERE name = 'joe'");
  const auto start = std::chrono::steady_clock::now();
  const Outcome locked = ask(db_, joe_login, {{"AXO_SQL_TIMEOUT", "1"}});
  const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(response2(ERR_IO, {}), locked.out);
  // The bound is slightly under the 1 second limit, to leave room for timer rounding.
  EXPECT_GE(waited.count(), 0.9) << "the lock was waited for";
  EXPECT_NE(std::string::npos, locked.err.find("did not answer within 1 second\n")) << locked.err;

  // A lock that ends within the time a statement gets is waited out.
  std::thread commit([&] {
    // 2.5 seconds is longer than the limit that just failed and far below the 30 seconds given
    // next.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    db_.exec("COMMIT");
  });
  const Outcome waited_out = ask(db_, joe_login, {{"AXO_SQL_TIMEOUT", "30"}});
  // Joined before db_ is used here again, and because destroying a joinable std::thread ends the
  // program.
  commit.join();
  EXPECT_EQ(joe, waited_out.out) << waited_out.err;
  EXPECT_EQ("7", db_.scalar("SELECT logins FROM users WHERE name = 'joe'"));
}

TEST_F(Sqlite, DebugTraceShowsQuotedStatement) {
  make_accounts(db_);
  // Both values hold a quote: the account must appear doubled as 'o''neil' in each statement,
  // while the password must not appear at all.
  const Outcome o =
      ask(db_, {{CRED_ACCOUNT, "o'neil"}, {CRED_PASSWORD, "it's"}},
          {{"DEBUG", "1"},
           {"AXO_SQLITE_POSTQUERY", "UPDATE users SET logins = 1 WHERE name = $account"}});
  EXPECT_EQ(0, o.status);
  EXPECT_EQ(
      "axo-sqlite: query: SELECT password, name, uid, gid, home, realname, shell FROM users WHERE "
      "name = 'o''neil'\n"
      "axo-sqlite: post-query: UPDATE users SET logins = 1 WHERE name = 'o''neil'\n",
      o.err);
  EXPECT_EQ(std::string::npos, o.err.find("it's")) << "no password in the trace";
}

}  // namespace
}  // namespace axo::test::sql
