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
#include <memory>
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

// A private Dovecot whose checkpassword password database runs the adapter over axo-pwfile. With
// `convention`, Dovecot's configuration hands the adapter AXO_CHECKPASSWORD_EXIT=checkpassword
// through its imported environment. While the file "unreachable" exists in the directory, the
// adapter is pointed at a local socket where no module listens.
class DovecotPeer : public ::testing::Test {
 protected:
  void start(bool convention) {
    if (access(kDovecot, X_OK) != 0 || access(kDoveadm, X_OK) != 0)
      GTEST_SKIP() << "Dovecot is not installed (dovecot-core, see scripts/install-deps)";

    mkdir((dir / "home").c_str(), 0755);
    const Outcome hash = run({{"mkpasswd", "-m", "yescrypt", "wonderland"}});
    ASSERT_EQ(0, hash.status) << hash.err;

    // As root, Dovecot's own processes run as nobody, the authentication process as root, and the
    // adapter switches to the account (nobody's ids). Otherwise everything runs as we do, and the
    // account has our ids so that the switch is to ourselves.
    const bool root = geteuid() == 0;
    uid = root ? 65534 : getuid();
    gid = root ? 65534 : getgid();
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
        {"@CHROOT@", root ? "empty" : ""},
        {"@IMPORT@", convention ? "import_environment = $import_environment "
                                  "AXO_CHECKPASSWORD_EXIT=checkpassword"
                                : ""}};
    // Dovecot's reply helper runs after the adapter has switched ids; it refuses to write its
    // answer as another user unless told that this is intended.
    write_file(dir / "checkpassword",
               fill(R"(#!/bin/sh
unset AXO_LOOKUP_SECRET
INSECURE_SETUID=1
AXO_PWFILE_PATH=@DIR@/passwd
AXO_PWFILE_PWCMP=crypt
export INSECURE_SETUID AXO_PWFILE_PATH AXO_PWFILE_PWCMP
module=@MODULE@
[ -e @DIR@/unreachable ] && module=axo-local:@DIR@/nobody-listens
exec @ADAPTER@ "$module" "$@"
)",
                    values),
               0755);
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
@IMPORT@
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

    dovecot = std::make_unique<Dovecot>(config, dir / "dovecot.out");
    ASSERT_TRUE(dovecot->started());
    ASSERT_TRUE(wait_for(dir / "run/auth-client"))
        << read_file(dir / "dovecot.out") << read_file(dir / "dovecot.log");
  }

  // `doveadm auth test` for the account and password; Dovecot asks not to slow down after a
  // failure.
  Outcome auth_test(const std::string& account, const std::string& password) {
    return run({{kDoveadm, "-c", config, "auth", "test", "-x", "no-penalty", account, password}});
  }
  std::string log() const { return read_file(dir / "dovecot.log"); }
  // Whether `text` reaches the log. Dovecot's processes hand their lines to its log process,
  // which writes them in its own time: a line may land after doveadm has its answer.
  bool logged(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (log().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // The right password: accepted, and the login shows the account's home and ids as the adapter
  // exported them under the account's identity.
  void right_password_logs_in() {
    Outcome o = auth_test("alice", "wonderland");
    EXPECT_EQ(0, o.status) << o.out << o.err << log();
    EXPECT_NE(std::string::npos, o.out.find("passdb: alice auth succeeded")) << o.out;
    o = run({{kDoveadm, "-c", config, "auth", "login", "alice", "wonderland"}});
    EXPECT_EQ(0, o.status) << o.out << o.err << log();
    for (const std::string& field :
         {"home=" + (dir / "home"), "uid=" + std::to_string(uid), "gid=" + std::to_string(gid)})
      EXPECT_NE(std::string::npos, o.out.find("  " + field + "\n")) << field << "\n" << o.out;
  }

  // A module that cannot be reached: a temporary failure, whatever the setting.
  void unreachable_module_is_a_temporary_failure(const std::string& status) {
    write_file(dir / "unreachable", "");
    const Outcome o = auth_test("alice", "wonderland");
    EXPECT_NE(0, o.status);
    EXPECT_NE(std::string::npos, o.out.find("passdb: alice auth failed")) << o.out;
    EXPECT_NE(std::string::npos, o.out.find("code=temp_fail")) << o.out;
    EXPECT_TRUE(logged("exited with status " + status)) << log();
    unlink((dir / "unreachable").c_str());
  }

  TempDir dir;
  const std::string config = dir / "dovecot.conf";
  uid_t uid = 0;
  gid_t gid = 0;
  std::unique_ptr<Dovecot> dovecot;
};

// By default the adapter exits with the module's status: Dovecot refuses a wrong password or an
// unknown account, but as a temporary failure, and logs the status as an internal error.
TEST_F(DovecotPeer, AuthenticatesThroughTheAdapter) {
  start(false);
  if (IsSkipped() || HasFatalFailure()) return;
  right_password_logs_in();
  for (const char* account : {"alice", "nobody-here"}) {
    const Outcome o = auth_test(account, "rabbit");
    EXPECT_NE(0, o.status) << account;
    EXPECT_NE(std::string::npos, o.out.find(std::string("passdb: ") + account + " auth failed"))
        << o.out;
    EXPECT_NE(std::string::npos, o.out.find("code=temp_fail")) << o.out;
  }
  EXPECT_TRUE(logged("exited with status 100")) << log();
  unreachable_module_is_a_temporary_failure("4");
  EXPECT_TRUE(dovecot->stop());
}

// With AXO_CHECKPASSWORD_EXIT=checkpassword a wrong password or an unknown account is a plain
// refusal (exit 1), which Dovecot neither marks as temporary nor logs as an error; a module that
// cannot be reached stays a temporary failure (exit 111).
TEST_F(DovecotPeer, CheckpasswordExitConvention) {
  start(true);
  if (IsSkipped() || HasFatalFailure()) return;
  right_password_logs_in();
  for (const char* account : {"alice", "nobody-here"}) {
    const Outcome o = auth_test(account, "rabbit");
    EXPECT_NE(0, o.status) << account;
    EXPECT_NE(std::string::npos, o.out.find(std::string("passdb: ") + account + " auth failed"))
        << o.out;
    EXPECT_EQ(std::string::npos, o.out.find("temp_fail")) << o.out;
    EXPECT_EQ(std::string::npos, o.out.find("succeeded")) << o.out;
  }
  EXPECT_EQ(std::string::npos, log().find("exited with status")) << log();
  unreachable_module_is_a_temporary_failure("111");
  EXPECT_TRUE(dovecot->stop());
}

}  // namespace
