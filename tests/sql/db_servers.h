// Real database servers for tests and benchmarks, each in a temporary directory of its own,
// reached over a UNIX socket only, stopped when the object goes. A server that cannot be had
// says why in error(); the caller skips with that reason.
#ifndef AXO_TESTS_SQL_DB_SERVERS_H
#define AXO_TESTS_SQL_DB_SERVERS_H

#include <signal.h>

#include <string>

#include "tests/support/testkit.h"

namespace axo::test::sql {

// PostgreSQL: initdb and pg_ctl, as an unprivileged user when run as root (the server refuses to
// run as root). Password authentication (scram-sha-256) for the role "axo", whose password is in
// a libpq password file.
class PgServer {
 public:
  PgServer();
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  const std::string& error() const { return error_; }
  // "host=DIR dbname=postgres user=axo passfile=FILE": no password in it.
  std::string conninfo() const;
  const std::string& socket_dir() const { return dir_.path(); }
  [[nodiscard]] bool stop();
  [[nodiscard]] bool start();
  // Sends `sig` to the server and every process it started (SIGSTOP: the whole server hangs).
  [[nodiscard]] bool signal(int sig);

 private:
  // Runs a server program as the server's user; false with error_ set on failure.
  bool as_owner(const std::string& program, std::vector<std::string> args);

  TempDir dir_;
  std::string bin_;
  std::string owner_;  // the setpriv prefix's user, or empty when not root
  std::string error_;
  bool running_ = false;
};

// MariaDB: mariadb-install-db and mariadbd --skip-networking on a socket in the directory. The
// account axo@localhost with a password, written with the socket and the database "axo" into a
// client option file.
class MariaServer {
 public:
  MariaServer();
  ~MariaServer();
  MariaServer(const MariaServer&) = delete;
  MariaServer& operator=(const MariaServer&) = delete;

  const std::string& error() const { return error_; }
  const std::string& options_file() const { return options_; }
  const std::string& socket() const { return socket_; }
  [[nodiscard]] bool stop();
  [[nodiscard]] bool start();
  [[nodiscard]] bool signal(int sig) { return pid_ > 0 && kill(pid_, sig) == 0; }

 private:
  TempDir dir_;
  std::string socket_;
  std::string options_;
  std::string error_;
  pid_t pid_ = -1;
};

}  // namespace axo::test::sql

#endif
