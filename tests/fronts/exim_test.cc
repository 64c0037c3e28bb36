// Exim 4 as the mail server in front of both sockets, driven by swaks over a pipe to `exim -bs`:
// its dovecot authenticator against axo-authd, and its saslauthd condition against
// axo-saslauthd. Exim runs on a configuration the test writes, never the system's. Its saslauthd
// socket path is compiled in, so that Exim runs in a mount namespace of its own in which the
// test's socket directory is mounted there.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/fronts/fronts_fixture.h"

namespace axo::test {
namespace {

constexpr char kSaslauthdDir[] = "/var/run/saslauthd";

class Exim : public Fronts {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "Exim keeps its spool as its own user, which needs root";
    if (access("/usr/sbin/exim", X_OK) != 0) GTEST_SKIP() << "no /usr/sbin/exim";
    if (run({{"unshare", "-m", "true"}}).status != 0)
      GTEST_SKIP() << "no mount namespace of our own here (unshare -m)";
    Fronts::SetUp();
    if (HasFatalFailure()) return;
    // Exim gives up root for its spool and log: they must be its user's.
    const passwd* pw = getpwnam("Debian-exim");
    ASSERT_NE(nullptr, pw) << "no Debian-exim user";
    for (const char* sub : {"spool", "log", "sasl"}) {
      ASSERT_EQ(0, mkdir((dir_ / sub).c_str(), 0755));
      ASSERT_EQ(0, chown((dir_ / sub).c_str(), pw->pw_uid, pw->pw_gid));
    }
  }

  void configure(const std::string& authenticators) {
    write_file(dir_ / "exim.conf",
               "primary_hostname = mx.example.org\n"
               "spool_directory = " +
                   (dir_ / "spool") +
                   "\n"
                   "log_file_path = " +
                   (dir_ / "log") +
                   "/%slog\n"
                   "keep_environment =\n"
                   "acl_smtp_rcpt = accept\n"
                   "auth_advertise_hosts = *\n"
                   "begin authenticators\n" +
                   authenticators);
  }

  // The code of Exim's answer to AUTH, as swaks saw it (0 when there was none).
  int swaks(const std::string& mechanism, const std::string& user, const std::string& password) {
    // A private mount namespace: /run is a fresh tmpfs in it, with the test's socket directory
    // where Exim looks for the saslauthd socket. The system's own /run is never touched.
    const std::string exim =
        "/usr/sbin/exim -C " + (dir_ / "exim.conf") + " -bs -oMa 192.0.2.7.4321 -oMi 192.0.2.1.25";
    const std::string script = "set -e; mount -t tmpfs tmpfs /run; mkdir -p " +
                               std::string(kSaslauthdDir) + "; mount --bind \"$1\" " +
                               kSaslauthdDir + "; shift; exec \"$@\"";
    const Outcome o = run({{"unshare",
                            "-m",
                            "--propagation",
                            "private",
                            "sh",
                            "-c",
                            script,
                            "sh",
                            dir_ / "sasl",
                            "swaks",
                            "--pipe",
                            exim,
                            "--auth",
                            mechanism,
                            "--auth-user",
                            user,
                            "--auth-password",
                            password,
                            "--quit-after",
                            "AUTH",
                            "--to",
                            "tim@example.org",
                            "--helo",
                            "client.example"}});
    int code = 0;
    for (size_t at = 0; (at = o.out.find("\n<", at)) != std::string::npos; ++at) {
      const size_t digits = o.out.find_first_of("0123456789", at);
      if (digits == std::string::npos) break;
      const int reply = atoi(o.out.c_str() + digits);
      if (reply == 235 || reply == 535 || reply == 454) code = reply;
    }
    if (code == 0) ADD_FAILURE() << o.out << o.err;
    return code;
  }
};

TEST_F(Exim, DovecotAuthenticatorAgainstAuthd) {
  const auto authd = start_authd(dir_ / "authd.sock");
  ASSERT_TRUE(authd);
  configure("dplain:\n  driver = dovecot\n  public_name = PLAIN\n  server_socket = " +
            (dir_ / "authd.sock") +
            "\ndlogin:\n  driver = dovecot\n  public_name = LOGIN\n  server_socket = " +
            (dir_ / "authd.sock") + "\n");
  for (const char* mechanism : {"PLAIN", "LOGIN"}) {
    EXPECT_EQ(235, swaks(mechanism, "tim", kTimPassword)) << mechanism;
    EXPECT_EQ(535, swaks(mechanism, "tim", "tanstaaftanstaaF")) << mechanism;
    EXPECT_EQ(235, swaks(mechanism, "ann@example.org", kAnnPassword)) << mechanism;
  }
  // Exim answers "temp" with 535 as well; what it sent is in the log.
  const std::string log = authd->errors();
  EXPECT_NE(std::string::npos, log.find("+ LOGIN accepted ann@example.org\n")) << log;
  EXPECT_NE(std::string::npos, log.find("- PLAIN rejected tim\n")) << log;
}

TEST_F(Exim, SaslauthdConditionAgainstSaslauthd) {
  const auto saslauthd = start("axo-saslauthd", dir_ / "sasl/mux", {{"AXO_MODULES", modules()}});
  ASSERT_TRUE(saslauthd);
  configure(
      "splain:\n  driver = plaintext\n  public_name = PLAIN\n  server_prompts = :\n"
      "  server_condition = ${if saslauthd{{$auth2}{$auth3}}}\n  server_set_id = $auth2\n"
      "slogin:\n  driver = plaintext\n  public_name = LOGIN\n"
      "  server_prompts = Username:: : Password::\n"
      "  server_condition = ${if saslauthd{{$auth1}{$auth2}}}\n  server_set_id = $auth1\n");
  for (const char* mechanism : {"PLAIN", "LOGIN"}) {
    EXPECT_EQ(235, swaks(mechanism, "tim", kTimPassword)) << mechanism;
    EXPECT_EQ(535, swaks(mechanism, "tim", "tanstaaftanstaaF")) << mechanism;
    EXPECT_EQ(235, swaks(mechanism, "ann@example.org", kAnnPassword)) << mechanism;
  }
  // Exim's two-argument condition sends an empty service and realm.
  EXPECT_NE(std::string::npos, saslauthd->errors().find("+ - accepted ann@example.org\n"))
      << saslauthd->errors();
}

}  // namespace
}  // namespace axo::test
