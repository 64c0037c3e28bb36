// A real server as the adapter's peer: Dovecot's checkpassword password database runs
// axo-checkpassword over axo-pwfile, and doveadm asks Dovecot to authenticate. Dovecot runs on a
// private base directory with no protocols, and is stopped by its process id.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "tests/support/testkit.h"

extern char** environ;

namespace {

using namespace axo::test;

const char kDovecot[] = "/usr/sbin/dovecot";
const char kDoveadm[] = "/usr/bin/doveadm";

// A Dovecot master in the foreground, stopped with SIGTERM when the object goes.
class Dovecot {
 public:
  Dovecot(const std::string& config, const std::string& output) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const char* argv[] = {kDovecot, "-F", "-c", config.c_str(), nullptr};
    if (posix_spawn(&pid_, kDovecot, &fa, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Dovecot() { stop(); }
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  bool started() const { return pid_ > 0; }
  // True when the master has exited.
  bool stop() {
    if (pid_ <= 0) return true;
    kill(pid_, SIGTERM);
    int status;
    const bool reaped = waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return reaped;
  }

 private:
  pid_t pid_ = -1;
};

bool wait_for(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The text with every placeholder replaced by its value.
std::string fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values)
    for (size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, key.size(), value);
  return text;
}

TEST(Dovecot, AuthenticatesThroughTheAdapter) {
  if (access(kDovecot, X_OK) != 0 || access(kDoveadm, X_OK) != 0)
    GTEST_SKIP() << "Dovecot is not installed (dovecot-core, see scripts/install-deps)";

  TempDir dir;
  mkdir((dir / "home").c_str(), 0755);
  const Outcome hash = run({{"mkpasswd", "-m", "yescrypt", "wonderland"}});
  ASSERT_EQ(0, hash.status) << hash.err;

  // As root, Dovecot's own processes run as nobody, the authentication process as root, and the
  // adapter switches to the account (nobody's ids). Otherwise everything runs as we do, and the
  // account has our ids so that the switch is to ourselves.
  const bool root = geteuid() == 0;
  const uid_t uid = root ? 65534 : getuid();
  const gid_t gid = root ? 65534 : getgid();
  const passwd* self = getpwuid(getuid());
  const group* own_group = getgrgid(getgid());
  ASSERT_NE(nullptr, self);
  ASSERT_NE(nullptr, own_group);

  write_file(dir / "passwd", "alice:" + hash.out.substr(0, hash.out.find('\n')) + ":" +
                                 std::to_string(uid) + ":" + std::to_string(gid) +
                                 ":Alice Liddell,Room 1:" + (dir / "home") + ":/bin/sh\n");
  const std::map<std::string, std::string> values = {
      {"@DIR@", dir.path()},
      {"@ADAPTER@", bin("axo-checkpassword")},
      {"@MODULE@", bin("axo-pwfile")},
      {"@INTERNAL_USER@", root ? "nobody" : self->pw_name},
      {"@INTERNAL_GROUP@", root ? "nogroup" : own_group->gr_name},
      {"@AUTH_USER@", root ? "root" : self->pw_name},
      // Only root may lock a service into an empty directory.
      {"@CHROOT@", root ? "empty" : ""}};
  // Dovecot's reply helper runs after the adapter has switched ids; it refuses to write its
  // answer as another user unless told that this is intended.
  write_file(dir / "checkpassword",
             fill(R"(#!/bin/sh
unset AXO_LOOKUP_SECRET
INSECURE_SETUID=1
AXO_PWFILE_PATH=@DIR@/passwd
AXO_PWFILE_PWCMP=crypt
export INSECURE_SETUID AXO_PWFILE_PATH AXO_PWFILE_PWCMP
exec @ADAPTER@ @MODULE@ "$@"
)",
                  values),
             0755);
  const std::string config = dir / "dovecot.conf";
  write_file(config, fill(R"(base_dir = @DIR@/run
state_dir = @DIR@/state
log_path = @DIR@/dovecot.log
protocols = none
ssl = no
auth_failure_delay = 0
# The adapter may be a sanitizer build, which reserves more address space than the default limit.
default_vsz_limit = 0
default_internal_user = @INTERNAL_USER@
default_internal_group = @INTERNAL_GROUP@
default_login_user = @INTERNAL_USER@
passdb {
  driver = checkpassword
  args = @DIR@/checkpassword
}
userdb {
  driver = prefetch
}
service auth {
  user = @AUTH_USER@
}
service anvil {
  chroot = @CHROOT@
}
)",
                          values));

  Dovecot dovecot(config, dir / "dovecot.out");
  ASSERT_TRUE(dovecot.started());
  ASSERT_TRUE(wait_for(dir / "run/auth-client"))
      << read_file(dir / "dovecot.out") << read_file(dir / "dovecot.log");

  // The right password: accepted, and the login shows the account's home and ids as the adapter
  // exported them under the account's identity.
  Outcome o = run({{kDoveadm, "-c", config, "auth", "test", "alice", "wonderland"}});
  EXPECT_EQ(0, o.status) << o.out << o.err << read_file(dir / "dovecot.log");
  EXPECT_NE(std::string::npos, o.out.find("passdb: alice auth succeeded")) << o.out;
  o = run({{kDoveadm, "-c", config, "auth", "login", "alice", "wonderland"}});
  EXPECT_EQ(0, o.status) << o.out << o.err << read_file(dir / "dovecot.log");
  for (const std::string& field :
       {"home=" + (dir / "home"), "uid=" + std::to_string(uid), "gid=" + std::to_string(gid)})
    EXPECT_NE(std::string::npos, o.out.find("  " + field + "\n")) << field << "\n" << o.out;

  // A wrong password and an unknown account: refused, with the module's status as the adapter's
  // exit status. Dovecot would slow down each further failure; the test asks it not to.
  for (const char* account : {"alice", "nobody-here"}) {
    o = run({{kDoveadm, "-c", config, "auth", "test", "-x", "no-penalty", account, "rabbit"}});
    EXPECT_NE(0, o.status) << account;
    EXPECT_NE(std::string::npos, o.out.find(std::string("passdb: ") + account + " auth failed"))
        << o.out;
    EXPECT_EQ(std::string::npos, o.out.find("succeeded")) << o.out;
  }
  EXPECT_NE(std::string::npos, read_file(dir / "dovecot.log").find("exited with status 100"));

  EXPECT_TRUE(dovecot.stop());
}

}  // namespace
