// The SQL modules per lookup: axo-sqlite-local on a SQLite file and axo-pgsql-local on a
// PostgreSQL server started here, each beside its floor measured in the same run: the
// local-socket floor (a minimal server answering the same bytes) plus the same prepared query run
// directly through the database's C API (sqlite3_step, PQexecPrepared). Target: at most 1.3 times
// that floor. Then the command-mode cost (a process and a connection per request) beside the
// two-pipe floor. With a second directory of module programs (an earlier build, say), each row
// is measured for those programs too, in the same rounds and beside the same floors.
//
// Usage: sql-bench BUILD [OTHER-BIN]
#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/sql/db_servers.h"

extern char** environ;

namespace {

using namespace axo::bench;

constexpr int kRounds = 5;
constexpr int kCommandRequests = 40;
constexpr double kTarget = 1.30;
constexpr int kAccounts = 10000;
constexpr char kQuery[] =
    "SELECT password, name, uid, gid, home, realname, shell FROM users WHERE name = ";
constexpr char kAccount[] = "user4321";

// A protocol-2 lookup of the account, without random bytes.
std::string lookup_request(const std::string& account) {
  std::string r = {2, 0, 1, static_cast<char>(account.size())};
  return r + account + '\0';
}

std::string schema_and_rows() {
  std::string sql =
      "CREATE TABLE users (name VARCHAR(64) NOT NULL PRIMARY KEY, password VARCHAR(200), uid "
      "INTEGER, gid INTEGER, home VARCHAR(200), realname VARCHAR(100), shell VARCHAR(100));\n"
      "INSERT INTO users VALUES ";
  for (int i = 0; i < kAccounts; ++i) {
    const std::string n = std::to_string(i);
    sql += (i ? ",\n" : "") + std::string("('user") + n + "', 'pw" + n + "', " +
           std::to_string(10000 + i) + ", 100, '/home/user" + n + "', 'User " + n + "', '/bin/sh')";
  }
  return sql + ";\n";
}

struct Row {
  const char* what;
  double module_us;
  double socket_floor_us;
  double query_us;
};

void print(const Row& r) {
  const double floor = r.socket_floor_us + r.query_us;
  const double ratio = r.module_us / floor;
  printf("%-18s %10.1f %12.1f %10.1f %10.1f %7.2fx %s\n", r.what, r.module_us, r.socket_floor_us,
         r.query_us, floor, ratio, ratio <= kTarget ? "met" : "MISSED");
}

// The local-socket module (of this build, and of the other when given), its floor server over
// the same request bytes, and the direct query: one row per module build.
std::vector<Row> local_rows(const char* what, const std::vector<std::string>& bins,
                            const std::vector<std::string>& env, const std::string& dir,
                            const std::function<bool()>& direct_query) {
  const std::string req = lookup_request(kAccount);
  std::deque<Child> servers;  // never moved: a Child owns its process
  std::vector<sockaddr_un> addresses;
  std::string answer;
  for (size_t i = 0; i < bins.size(); ++i) {
    const std::string sock = dir + "/" + what + std::to_string(i) + ".sock";
    servers.emplace_back(spawn_server({bins[i] + "/" + what, sock}, env,
                                      dir + "/" + what + std::to_string(i) + ".log"));
    addresses.push_back(unix_address(sock));
    const std::string got = local_exchange(addresses.back(), req);
    if (got.size() < 3 || got[0] != 0) die(bins[i] + "/" + what + " does not find the account");
    if (i > 0 && got != answer) die(bins[i] + "/" + what + " answers otherwise");
    answer = got;
  }
  Child floor(fork_local_floor(dir + "/" + what + "-floor.sock", answer));
  const sockaddr_un floor_address = unix_address(dir + "/" + what + "-floor.sock");
  std::vector<std::function<bool()>> calls = {
      [&] { return local_exchange(floor_address, req) == answer; }, direct_query};
  for (const sockaddr_un& address : addresses)
    calls.push_back([&] { return local_exchange(address, req) == answer; });
  const std::vector<double> us = interleaved(calls, 300, 2000, kRounds);
  std::vector<Row> rows;
  for (size_t i = 0; i < bins.size(); ++i)
    rows.push_back({i == 0 ? what : "  other build", us[2 + i], us[0], us[1]});
  return rows;
}

// The prepared query through SQLite's API, the row's texts read as a module reads them.
class SqliteDirect {
 public:
  explicit SqliteDirect(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(db_, (std::string(kQuery) + "?1").c_str(), -1, SQLITE_PREPARE_PERSISTENT,
                           &stmt_, nullptr) != SQLITE_OK)
      die("sqlite: " + std::string(sqlite3_errmsg(db_)));
  }
  ~SqliteDirect() {
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }
  bool operator()() {
    sqlite3_bind_text(stmt_, 1, kAccount, sizeof kAccount - 1, SQLITE_STATIC);
    const bool found = sqlite3_step(stmt_) == SQLITE_ROW;
    if (found)
      for (int c = 0; c < sqlite3_column_count(stmt_); ++c)
        keep_.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c)));
    sqlite3_reset(stmt_);
    return found;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string keep_;
};

class PgDirect {
 public:
  explicit PgDirect(const std::string& conninfo) {
    conn_ = PQconnectdb(conninfo.c_str());
    if (PQstatus(conn_) != CONNECTION_OK) die("pgsql: " + std::string(PQerrorMessage(conn_)));
    PGresult* prep = PQprepare(conn_, "q", (std::string(kQuery) + "$1").c_str(), 0, nullptr);
    if (PQresultStatus(prep) != PGRES_COMMAND_OK)
      die("pgsql: " + std::string(PQerrorMessage(conn_)));
    PQclear(prep);
  }
  ~PgDirect() { PQfinish(conn_); }
  bool operator()() {
    const char* params[1] = {kAccount};
    PGresult* res = PQexecPrepared(conn_, "q", 1, params, nullptr, nullptr, 0);
    const bool found = PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1;
    if (found)
      for (int c = 0; c < PQnfields(res); ++c) keep_.assign(PQgetvalue(res, 0, c));
    PQclear(res);
    return found;
  }

 private:
  PGconn* conn_ = nullptr;
  std::string keep_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: sql-bench BUILD [OTHER-BIN]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string build = argv[1];
  const std::string bin = build + "/bin";
  std::vector<std::string> bins = {bin};
  if (argc == 3) bins.push_back(argv[2]);
  char pattern[] = "/tmp/axo-sql-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) die("mkdtemp");
  const std::string dir = pattern;
  set_identity("sql-bench", dir);

  // The same accounts in both databases.
  const std::string rows = schema_and_rows();
  const std::string db_path = dir + "/accounts.db";
  {
    sqlite3* db = nullptr;
    char* error = nullptr;
    if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, ("BEGIN;\n" + rows + "COMMIT;").c_str(), nullptr, nullptr, &error) !=
            SQLITE_OK)
      die("sqlite: " + std::string(error != nullptr ? error : "open"));
    sqlite3_close(db);
  }
  // Static, so that a run ended by die() stops the server too.
  static axo::test::sql::PgServer pg;
  if (!pg.error().empty()) die("PostgreSQL: " + pg.error());
  {
    PGconn* conn = PQconnectdb(pg.conninfo().c_str());
    PGresult* res = PQexec(conn, rows.c_str());
    if (PQresultStatus(res) != PGRES_COMMAND_OK) die("pgsql: " + std::string(PQerrorMessage(conn)));
    PQclear(res);
    PQclear(PQexec(conn, "ANALYZE users"));
    PQfinish(conn);
  }

  const std::string sqlite_query = std::string(kQuery) + "$account";
  const std::vector<std::string> sqlite_env = {
      "AXO_LOOKUP_SECRET=", "AXO_SQLITE_DATABASE=" + db_path, "AXO_SQLITE_QUERY=" + sqlite_query};
  const std::vector<std::string> pg_env = {
      "AXO_LOOKUP_SECRET=", "AXO_PGSQL_CONNINFO=" + pg.conninfo(),
      "AXO_PGSQL_QUERY=" + sqlite_query};

  std::vector<Row> rows_out;
  {
    SqliteDirect direct(db_path);
    for (const Row& r :
         local_rows("axo-sqlite-local", bins, sqlite_env, dir, [&] { return direct(); }))
      rows_out.push_back(r);
  }
  {
    PgDirect direct(pg.conninfo());
    for (const Row& r : local_rows("axo-pgsql-local", bins, pg_env, dir, [&] { return direct(); }))
      rows_out.push_back(r);
  }

  // Command mode: a process, an opening of the database and a preparation per request, each
  // module in turn with the two-pipe floor.
  struct CommandRow {
    const char* what;
    double us;
    double floor_us;
  };
  std::vector<CommandRow> command_rows;
  const std::string req = lookup_request(kAccount);
  const std::string floor = build + "/bench/floor-command";
  for (const auto& [what, env] :
       {std::pair{"axo-sqlite", sqlite_env}, std::pair{"axo-pgsql", pg_env}}) {
    std::vector<std::string> strings = env;
    strings.push_back("PATH=/usr/bin:/bin");
    std::vector<char*> envp;
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> modules;
    for (const std::string& b : bins) modules.push_back(b + "/" + what);
    const std::string answer = command_exchange(modules[0], req, envp.data());
    if (answer.size() < 3 || answer[0] != 0) die(std::string(what) + " does not find the account");
    std::string floor_size = "FLOOR_SIZE=" + std::to_string(answer.size());
    char* floor_env[] = {floor_size.data(), nullptr};
    std::vector<std::function<bool()>> calls = {
        [&] { return command_exchange(floor, req, floor_env).size() == answer.size(); }};
    for (const std::string& module : modules)
      calls.push_back([&] { return command_exchange(module, req, envp.data()) == answer; });
    const std::vector<double> us = interleaved(calls, 5, kCommandRequests, kRounds);
    for (size_t i = 0; i < modules.size(); ++i)
      command_rows.push_back({i == 0 ? what : "  other build", us[1 + i], us[0]});
  }

  printf(
      "SQL modules per lookup (AXO_LOOKUP_SECRET empty), one account of %d found by its primary\n"
      "key; best of %d rounds of 2000 requests over the raw local-socket pattern, the module,\n"
      "the floor server and the direct query in turn in each round\n"
      "floor: the local-socket floor server answering the same bytes + the same prepared query\n"
      "run directly through the database's C API in this process (target <= %.2fx)\n\n",
      kAccounts, kRounds, kTarget);
  printf("%-18s %10s %12s %10s %10s %8s\n", "module", "us/lookup", "socket floor", "query us",
         "floor us", "ratio");
  for (const Row& r : rows_out) print(r);
  printf(
      "\ncommand mode: a process, a database opening and a preparation per request; best of\n"
      "%d rounds of %d requests; floor: the two-pipe C program (floor-command)\n\n",
      kRounds, kCommandRequests);
  printf("%-18s %10s %10s %8s\n", "module", "us/req", "floor us", "ratio");
  for (const CommandRow& r : command_rows)
    printf("%-18s %10.1f %10.1f %7.2fx\n", r.what, r.us, r.floor_us, r.us / r.floor_us);

  std::filesystem::remove_all(dir);
  return 0;
}
