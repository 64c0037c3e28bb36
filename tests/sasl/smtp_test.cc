// Real SMTP clients against the test SMTP service on libaxo-sasl: swaks and Python's smtplib log
// in with PLAIN, LOGIN and CRAM-MD5, checked by a real axo-pwfile. Each implements the client's
// side (base64, "334" continuations, the CRAM-MD5 digest) on its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/testkit.h"

extern char** environ;

namespace {

using namespace axo::test;

constexpr char kPassword[] = "tanstaaftanstaaf";

// The SMTP service on a free loopback port, with the password file as its modules' database and
// `method` as their comparison. Stopped when the object goes.
class SmtpService {
 public:
  SmtpService(const TempDir& dir, const std::string& method) {
    const std::string portfile = dir / ("port-" + method);
    const std::string module = bin("axo-pwfile");
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",          "AXO_PWFILE_PATH=" + (dir / ("passwd-" + method)),
        "AXO_PWFILE_PWCMP=" + method,  "AXO_SASL_PLAIN=" + module,
        "AXO_SASL_CRAM_MD5=" + module, "TCPLOCALHOST=mx.example.org"};
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      const std::string program = test_bin("smtp-sasl-server");
      freopen((dir / ("err-" + method)).c_str(), "w", stderr);
      execle(program.c_str(), program.c_str(), portfile.c_str(), nullptr, envp.data());
      _exit(127);
    }
    for (int i = 0; i < 3000 && !std::filesystem::exists(portfile); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    port_ = read_file(portfile);
    while (!port_.empty() && port_.back() == '\n') port_.pop_back();
  }
  ~SmtpService() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::string port_;
};

class Smtp : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "passwd-plain",
               std::string("tim:") + kPassword + ":5:6:Tim:/home/tim:/bin/sh\n");
    const Outcome hash = run({{"mkpasswd", "-m", "sha-512", kPassword}});
    ASSERT_EQ(0, hash.status) << hash.err;
    write_file(dir_ / "passwd-crypt",
               "tim:" + hash.out.substr(0, hash.out.find('\n')) + ":5:6:Tim:/home/tim:/bin/sh\n");
  }

  // The code of swaks's last reply to AUTH (0 when there was none).
  static int swaks(const SmtpService& service, const std::string& mechanism,
                   const std::string& password) {
    const Outcome o = run({{"swaks", "--server", "127.0.0.1:" + service.port(), "--auth", mechanism,
                            "--auth-user", "tim", "--auth-password", password, "--quit-after",
                            "AUTH", "--to", "tim@example.org", "--helo", "client.example"}});
    int code = 0;
    // The server's lines read "<-  NNN ..." (or "<~* NNN" for a failure).
    for (size_t at = 0; (at = o.out.find("\n<", at)) != std::string::npos; ++at) {
      const size_t digits = o.out.find_first_of("0123456789", at);
      if (digits == std::string::npos) break;
      const int reply = atoi(o.out.c_str() + digits);
      if (reply == 235 || reply == 535 || reply == 454 || reply == 504) code = reply;
    }
    return code;
  }

  // The code of smtplib's answer to AUTH with exactly that mechanism.
  static int smtplib(const SmtpService& service, const std::string& mechanism,
                     const std::string& password) {
    const std::string script =
        "import smtplib, sys\n"
        "s = smtplib.SMTP('127.0.0.1', int(sys.argv[1]), local_hostname='client.example')\n"
        "s.ehlo()\n"
        "assert s.esmtp_features['auth'].split() == ['LOGIN', 'PLAIN', 'CRAM-MD5']\n"
        "s.user, s.password = 'tim', sys.argv[3]\n"
        "auth = {'PLAIN': s.auth_plain, 'LOGIN': s.auth_login, 'CRAM-MD5': s.auth_cram_md5}\n"
        "try:\n"
        "    code = s.auth(sys.argv[2], auth[sys.argv[2]], initial_response_ok=False)[0]\n"
        "except smtplib.SMTPAuthenticationError as e:\n"
        "    code = e.smtp_code\n"
        "s.quit()\n"
        "print(code)\n";
    const Outcome o =
        run({{"/usr/bin/python3", "-c", script, service.port(), mechanism, password}});
    EXPECT_EQ(0, o.status) << o.err;
    return atoi(o.out.c_str());
  }

  TempDir dir_;
};

TEST_F(Smtp, SwaksLogsIn) {
  const SmtpService service(dir_, "plain");
  ASSERT_FALSE(service.port().empty());
  for (const char* mechanism : {"PLAIN", "LOGIN", "CRAM-MD5"}) {
    EXPECT_EQ(235, swaks(service, mechanism, kPassword)) << mechanism;
    EXPECT_EQ(535, swaks(service, mechanism, "tanstaaftanstaaF")) << mechanism;
  }
}

TEST_F(Smtp, PythonSmtplibLogsIn) {
  const SmtpService service(dir_, "plain");
  ASSERT_FALSE(service.port().empty());
  for (const char* mechanism : {"PLAIN", "LOGIN", "CRAM-MD5"}) {
    EXPECT_EQ(235, smtplib(service, mechanism, kPassword)) << mechanism;
    EXPECT_EQ(535, smtplib(service, mechanism, "tanstaaftanstaaF")) << mechanism;
  }
}

// A module that holds only a hash cannot check a CRAM-MD5 digest: a temporary failure, never a
// "wrong password". PLAIN still works against the hash.
TEST_F(Smtp, CramMd5AgainstAHashIsATemporaryFailure) {
  const SmtpService service(dir_, "crypt");
  ASSERT_FALSE(service.port().empty());
  EXPECT_EQ(454, swaks(service, "CRAM-MD5", kPassword));
  EXPECT_EQ(454, smtplib(service, "CRAM-MD5", kPassword));
  EXPECT_EQ(235, swaks(service, "PLAIN", kPassword));
  EXPECT_EQ(535, smtplib(service, "LOGIN", "wrong"));
}

}  // namespace
