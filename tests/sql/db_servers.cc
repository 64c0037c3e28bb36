// Real PostgreSQL and MariaDB servers in temporary directories, for tests and benchmarks.
#include "tests/sql/db_servers.h"

#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

namespace axo::test::sql {
namespace {

// The newest PostgreSQL server programs installed, or empty.
std::string pg_bin() {
  glob_t g;
  std::string found;
  // With no match glob returns an error and found stays empty, which the PgServer constructor
  // turns into its "no server programs" message.
  if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
    std::vector<std::string> all(g.gl_pathv, g.gl_pathv + g.gl_pathc);
    std::sort(all.begin(), all.end());
    // Keeps the directory alone: "/usr/lib/postgresql/16/bin/initdb" becomes
    // "/usr/lib/postgresql/16/bin", to which as_owner adds "/" and a program name.
    found = all.back().substr(0, all.back().size() - strlen("/initdb"));
  }
  globfree(&g);
  return found;
}

void append_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::app);
  f << text;
}

}  // namespace

// ---- PostgreSQL ----

PgServer::PgServer() {
  // Each step that fails leaves its reason in error_ and returns with running_ false, so the
  // destructor has nothing to stop.
  bin_ = pg_bin();
  if (bin_.empty()) {
    error_ = "no PostgreSQL server programs under /usr/lib/postgresql";
    return;
  }
  if (geteuid() == 0) {
    // The server refuses to run as root: it runs as nobody, in a directory that nobody owns.
    const passwd* pw = getpwnam("nobody");
    if (pw == nullptr) {
      error_ = "running as root and there is no user nobody to run PostgreSQL as";
      return;
    }
    // Set before the first as_owner call, which splits it at the colon: "65534:65534" gives the
    // user and the group for setpriv.
    owner_ = std::to_string(pw->pw_uid) + ":" + std::to_string(pw->pw_gid);
    // The directory was made by root, so without the new owner initdb could not create "data" in
    // it. Mode 0755 lets other users pass through to the socket.
    if (chown(dir_.path().c_str(), pw->pw_uid, pw->pw_gid) != 0 ||
        chmod(dir_.path().c_str(), 0755) != 0) {
      error_ = "unable to hand " + dir_.path() + " to nobody";
      return;
    }
  }
  write_file(dir_ / "pw", "pg-s3cret\n");
  // The scram-sha-256 method also covers connections over the UNIX socket, so the clients must
  // present the password even there.
  if (!as_owner("initdb", {"-D", dir_ / "data", "-U", "axo", "--auth=scram-sha-256",
                           "--pwfile=" + dir_ / "pw", "-E", "UTF8", "--locale=C", "--no-sync"}))
    return;
  // This has to follow initdb, which writes the file. When a setting occurs twice in
  // postgresql.conf the last one counts, so appended lines override the defaults. The empty
  // listen_addresses turns TCP off, and the durability given up here matters little for data that
  // lives in a temporary directory.
  append_file(dir_ / "data/postgresql.conf",
              "listen_addresses = ''\nunix_socket_directories = '" + dir_.path() +
                  "'\nfsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
                  "max_connections = 30\n");
  // The clients' password file: libpq reads it, and nothing else holds the password.
  write_file(dir_ / "pgpass", "*:*:*:axo:pg-s3cret\n", 0600);
  if (!start()) return;
}

PgServer::~PgServer() {
  if (running_) (void)stop();
}

// libpq takes a host that begins with a slash as a directory to look for the server's socket in,
// which is the one set in postgresql.conf.
std::string PgServer::conninfo() const {
  return "host=" + dir_.path() + " dbname=postgres user=axo passfile=" + dir_ / "pgpass";
}

// Builds one command line: the setpriv prefix if owner_ is set, the full path of the program, then
// its arguments. A success leaves error_ as it was.
bool PgServer::as_owner(const std::string& program, std::vector<std::string> args) {
  std::vector<std::string> argv;
  if (!owner_.empty()) {
    const std::string uid = owner_.substr(0, owner_.find(':'));
    const std::string gid = owner_.substr(owner_.find(':') + 1);
    // Root's supplementary groups are dropped too; changing the user and group ids alone would
    // leave them with the server.
    argv = {"setpriv", "--reuid=" + uid, "--regid=" + gid, "--clear-groups", "--"};
  }
  argv.push_back(bin_ + "/" + program);
  argv.insert(argv.end(), args.begin(), args.end());
  const Outcome o = run(Command{.argv = argv, .cwd = dir_.path()});
  if (o.status == 0) return true;
  error_ = program + " failed: " + o.out + o.err;
  return false;
}

// With -w pg_ctl returns once the server takes connections or 60 seconds have passed, so after
// true a client can connect at once. On failure the server's log follows the message from
// as_owner.
bool PgServer::start() {
  running_ = as_owner("pg_ctl",
                      {"-D", dir_ / "data", "-l", dir_ / "server.log", "-w", "-t", "60", "start"});
  if (!running_) error_ += read_file(dir_ / "server.log");
  return running_;
}

bool PgServer::stop() {
  // Fast mode disconnects the clients. The restart test needs that, since its module may still
  // hold a connection that a "smart" stop would wait for.
  const bool ok = as_owner("pg_ctl", {"-D", dir_ / "data", "-m", "fast", "-w", "stop"});
  // After a failed stop running_ stays true, and the destructor tries once more.
  if (ok) running_ = false;
  return ok;
}

bool PgServer::signal(int sig) {
  const std::string head = read_file(dir_ / "data/postmaster.pid");
  // The first line of the file is the process id, and atol stops at its end: "4711\n/tmp/..."
  // gives 4711.
  const pid_t postmaster = static_cast<pid_t>(atol(head.c_str()));
  // A pid of 0 would make kill signal the test's own process group. The postmaster comes first:
  // once stopped by SIGSTOP it can start no new child while the loop looks for the existing ones.
  if (postmaster <= 0 || kill(postmaster, sig) != 0) return false;
  // The backends, the checkpointer and the rest are the postmaster's children.
  glob_t g;
  bool ok = true;
  if (glob("/proc/[0-9]*/stat", 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      const std::string stat = read_file(g.gl_pathv[i]);
      // The program name stands in parentheses and may itself hold spaces or parentheses, so the
      // fields are counted from the last one. In "4712 (postgres) S 4711 ..." the state is S and
      // the parent 4711.
      const size_t paren = stat.rfind(')');
      if (paren == std::string::npos) continue;
      pid_t pid, ppid;
      char state;
      if (sscanf(stat.c_str(), "%d", &pid) != 1 ||
          sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) != 2)
        continue;
      // A child that ended since the listing gives ESRCH, which is no failure.
      if (ppid == postmaster) ok &= kill(pid, sig) == 0 || errno == ESRCH;
    }
  }
  globfree(&g);
  return ok;
}

// ---- MariaDB ----

MariaServer::MariaServer() {
  // The paths are set first because start() uses socket_. The option file itself is written last,
  // when the account and the database it names exist.
  socket_ = dir_ / "mysqld.sock";
  options_ = dir_ / "client.cnf";
  write_file(dir_ / "init.sql",
             "CREATE DATABASE axo CHARACTER SET utf8mb4;\n"
             "CREATE USER 'axo'@'localhost' IDENTIFIED BY 'my-s3cret';\n"
             "GRANT ALL ON axo.* TO 'axo'@'localhost';\n");
  // The administrator is the user running this, through the socket's peer credentials.
  const passwd* me = getpwuid(geteuid());
  if (me == nullptr) {
    error_ = "no name for the user running the test";
    return;
  }
  // Copied, because a later password-database call may overwrite what getpwuid returned.
  const std::string admin = me->pw_name;
  // The --no-defaults option must come first to be recognized; it keeps the machine's own option
  // files out of the test.
  std::vector<std::string> argv = {"mariadb-install-db",
                                   "--no-defaults",
                                   "--datadir=" + dir_ / "data",
                                   "--skip-test-db",
                                   "--auth-root-authentication-method=socket",
                                   "--auth-root-socket-user=" + admin};
  // Run as root, mariadbd refuses to start unless root is named explicitly.
  if (geteuid() == 0) argv.push_back("--user=root");
  const Outcome o = run(Command{.argv = argv, .cwd = dir_.path()});
  if (o.status != 0) {
    error_ = "mariadb-install-db failed: " + o.out + o.err;
    return;
  }
  if (!start()) return;
  // No password is given: the server compares the user name with the owner of the connecting
  // process. If this step fails the server is already up, and the destructor stops it through
  // pid_.
  const Outcome init =
      run(Command{.argv = {"mariadb", "--no-defaults", "--socket=" + socket_, "--user=" + admin},
                  .input = read_file(dir_ / "init.sql")});
  if (init.status != 0) {
    error_ = "setting up the database failed: " + init.out + init.err;
    return;
  }
  write_file(options_,
             "# the client settings of the tests\n[client]\nsocket = " + socket_ +
                 "\nuser = axo\npassword = my-s3cret\ndatabase = axo\n",
             0600);
}

MariaServer::~MariaServer() {
  if (pid_ > 0) (void)stop();
}

bool MariaServer::start() {
  std::vector<std::string> args = {"mariadbd",
                                   "--no-defaults",
                                   "--datadir=" + dir_ / "data",
                                   "--socket=" + socket_,
                                   "--skip-networking",
                                   "--pid-file=" + dir_ / "mariadbd.pid",
                                   "--log-error=" + dir_ / "error.log",
                                   "--character-set-server=utf8mb4",
                                   "--innodb-buffer-pool-size=32M",
                                   "--innodb-flush-log-at-trx-commit=0",
                                   "--innodb-doublewrite=0",
                                   "--innodb-use-native-aio=0",
                                   "--skip-log-bin"};
  if (geteuid() == 0) args.push_back("--user=root");
  // These pointers lead into the strings of args, which must not change from here until execvp.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // Nothing of the test's output: the server's own goes to its error log.
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[0], argv.data());
    // Reached only if execvp failed. _exit skips the exit handlers and buffered output that the
    // child copied from the test.
    _exit(127);
  }
  // Up to 600 tries with pauses of 50 ms, about 30 seconds in all. After a timeout pid_ is kept,
  // so the destructor still stops the process.
  for (int i = 0; i < 600; ++i) {
    if (can_connect(socket_)) return true;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has ended and been reaped; its number may be used again, so it must not be
      // signalled later.
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "mariadbd did not start: " + read_file(dir_ / "error.log");
  return false;
}

bool MariaServer::stop() {
  if (pid_ <= 0) return false;
  kill(pid_, SIGTERM);
  int status;
  // Waits until the process is gone, so that start() can use the same data directory and socket.
  // The result says that it was reaped, not that it exited with 0.
  const bool ok = waitpid(pid_, &status, 0) == pid_;
  pid_ = -1;
  return ok;
}

}  // namespace axo::test::sql
