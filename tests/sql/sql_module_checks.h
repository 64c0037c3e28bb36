// The behaviour that every SQL module program shares, checked against a real database: each
// back-end's test supplies the database (a file or a server it started) and calls these checks.
#ifndef AXO_TESTS_SQL_SQL_MODULE_CHECKS_H
#define AXO_TESTS_SQL_SQL_MODULE_CHECKS_H

#include <functional>
#include <map>
#include <string>

#include "tests/support/testkit.h"
#include "tests/support/wire.h"

namespace axo::test::sql {

using Env = std::map<std::string, std::string>;

// A database as the checks use it.
class Database {
 public:
  virtual ~Database() = default;
  // "sqlite", "pgsql", "mysql": the module is axo-NAME, its variables AXO_NAME_*.
  virtual std::string name() const = 0;
  // What the module needs to reach the database, beside the templates.
  virtual Env env() const = 0;
  // Runs statements written in standard SQL (a quote doubled, a backslash an ordinary byte);
  // fails the test on an error.
  virtual void exec(const std::string& sql) = 0;
  // The first column of the first row as text ("NULL" for null).
  virtual std::string scalar(const std::string& sql) = 0;

  std::string var(const std::string& suffix) const;  // AXO_NAME_suffix
  std::string module() const { return "axo-" + name(); }
};

// The module in command mode, one request; `env` adds to (and overrides) the database's settings.
// The query template is given unless `env` names one.
Outcome ask(Database& db, const Items& credentials, Env env = {});

// Creates the table of accounts (dropping an older one) and fills it.
void make_accounts(Database& db);

// The standard query over the accounts table, seven columns.
extern const char kQuery[];

void check_accounts(Database& db);    // hostile names, an injection attempt, passwords
void check_columns(Database& db);     // every column rule
void check_post_query(Database& db);  // effects read back, a refused post-query
void check_methods(Database& db);     // plain, crypt, a comparison program
void check_lookup_mode(Database& db);
void check_refused(Database& db);  // statements the database refuses answer 6
// A long-running module whose database server hangs (`signal` sends SIGSTOP, then SIGCONT to the
// whole server): each request answers 4 after about AXO_SQL_TIMEOUT, a client that left before
// its answer causes nothing, and once the server runs again each request gets its own answer.
void check_hung_server(Database& db, const std::function<bool(int)>& signal);
// Start-up settings that are missing or malformed: status 6 and one message line.
void check_config_errors(Database& db, const std::map<std::string, Env>& bad);

// A protocol-2 success response with the facts of the standard query.
std::string success(const std::string& name, const std::string& uid, const std::string& gid,
                    const std::string& home, const char* realname, const char* shell);

}  // namespace axo::test::sql

#endif
