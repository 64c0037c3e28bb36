// axo-authd end to end: a Python client of the protocol (written from the protocol alone) against
// the program, with real modules behind it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/fronts/fronts_fixture.h"

namespace axo::test {
namespace {

class Authd : public Fronts {
 protected:
  // What the client script printed.
  std::string client(const std::string& socket, std::vector<std::string> args) {
    Command c{{"/usr/bin/python3", AXO_FRONTS_TESTS "/authd_client.py", socket}};
    for (auto& a : args) c.argv.push_back(a);
    const Outcome o = run(c);
    // A failed script is reported but does not stop the test, so the caller's comparison also
    // shows what it printed.
    EXPECT_EQ(0, o.status) << o.err;
    return o.out;
  }
};

TEST_F(Authd, Greeting) {
  const auto authd = start_authd(dir_ / "authd.sock");
  ASSERT_TRUE(authd);
  // SPID, CUID and the cookie differ from run to run, so the client prints N and HEX for them.
  // LOGIN is offered although start_authd sets only AXO_SASL_PLAIN and AXO_SASL_CRAM_MD5: PLAIN's
  // list serves for LOGIN as well.
  EXPECT_EQ(
      "VERSION\t1\t2\nMECH\tLOGIN\tplaintext\nMECH\tPLAIN\tplaintext\n"
      "MECH\tCRAM-MD5\tdictionary\tactive\nSPID\tN\nCUID\tN\nCOOKIE\tHEX\nDONE\n",
      client(dir_ / "authd.sock", {"handshake"}));

  // A mechanism whose module list is not set is not offered.
  const auto login_only = start("axo-authd", dir_ / "login.sock", {{"AXO_SASL_LOGIN", modules()}});
  ASSERT_TRUE(login_only);
  // It does not work the other way round: AXO_SASL_LOGIN alone leaves PLAIN out.
  EXPECT_EQ("VERSION\t1\t2\nMECH\tLOGIN\tplaintext\nSPID\tN\nCUID\tN\nCOOKIE\tHEX\nDONE\n",
            client(dir_ / "login.sock", {"handshake"}));
}

TEST_F(Authd, EachMechanismRightAndWrong) {
  const auto authd = start_authd(dir_ / "authd.sock");
  ASSERT_TRUE(authd);
  const std::string ann = "ann@example.org";
  const struct {
    const char* mechanism;
    std::string user, password, out;
  } cases[] = {
      {"PLAIN", "tim", kTimPassword, "OK\t1\tuser=tim\n"},
      {"PLAIN", "tim", "tanstaaftanstaaF", "FAIL\t1\tuser=tim\n"},
      {"PLAIN", "nobody", "x", "FAIL\t1\tuser=nobody\n"},
      {"PLAIN", ann, kAnnPassword, "OK\t1\tuser=ann@example.org\n"},
      {"PLAIN", "ann@example.com", kAnnPassword, "FAIL\t1\tuser=ann@example.com\n"},
      {"LOGIN", "tim", kTimPassword, "CONT\t1\tUsername:\nCONT\t1\tPassword:\nOK\t1\tuser=tim\n"},
      {"LOGIN", ann, "wrong",
       "CONT\t1\tUsername:\nCONT\t1\tPassword:\nFAIL\t1\tuser=" + ann + "\n"},
      {"CRAM-MD5", "tim", kTimPassword, "CONT\t1\t<cram-md5 challenge>\nOK\t1\tuser=tim\n"},
      {"CRAM-MD5", ann, kAnnPassword, "CONT\t1\t<cram-md5 challenge>\nOK\t1\tuser=" + ann + "\n"},
      {"CRAM-MD5", "tim", "wrong", "CONT\t1\t<cram-md5 challenge>\nFAIL\t1\tuser=tim\n"},
  };
  // Every call runs a new client on a new connection, which is why the id is 1 throughout.
  for (const auto& c : cases)
    EXPECT_EQ(c.out, client(dir_ / "authd.sock", {"auth", c.mechanism, c.user, c.password}))
        << c.mechanism << " " << c.user << " " << c.password;
  // By now the log holds the lines of all the cases. It has to name the accounts and must not
  // contain either password.
  const std::string log = authd->errors();
  EXPECT_NE(std::string::npos, log.find("+ PLAIN accepted tim\n")) << log;
  EXPECT_NE(std::string::npos, log.find("- LOGIN rejected ann@example.org\n")) << log;
  EXPECT_NE(std::string::npos, log.find("+ CRAM-MD5 accepted tim\n")) << log;
  EXPECT_EQ(std::string::npos, log.find(kTimPassword)) << log;
  EXPECT_EQ(std::string::npos, log.find(kAnnPassword)) << log;
}

TEST_F(Authd, SeveralExchangesInFlightOnOneConnection) {
  const auto authd = start_authd(dir_ / "authd.sock");
  ASSERT_TRUE(authd);
  // Exchanges 3 and 4 are open together, and 4 finishes before 3 has got as far as its password:
  // replies follow the order of the client's answers, not that of the ids.
  EXPECT_EQ(
      "OK\t1\tuser=tim\nFAIL\t2\tuser=tim\nCONT\t3\tUsername:\nCONT\t4\t<cram-md5 challenge>\n"
      "OK\t4\tuser=tim\nCONT\t3\tPassword:\nOK\t3\tuser=tim\n",
      client(dir_ / "authd.sock", {"pipeline", "tim", kTimPassword}));
}

// A client that breaks the protocol loses its own connection; the server serves the next one.
TEST_F(Authd, MalformedLinesEndTheirConnectionOnly) {
  const auto authd = start_authd(dir_ / "authd.sock");
  ASSERT_TRUE(authd);
  const std::string sock = dir_ / "authd.sock";
  // The backslashes are doubled, so the client receives \t and \n as two characters each and turns
  // them into the bytes. For the limit, "CPID\t" is 5 bytes: 5 + 16379 = 16384 is still served,
  // and 5 + 16380 is one too many.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"bad id", {"send", "AUTH\\tx\\tPLAIN\\n"}, "closed\n"},
      {"unknown command", {"send", "HELLO\\n"}, "closed\n"},
      {"second AUTH with a live id",
       {"send", "AUTH\\t5\\tLOGIN\\nAUTH\\t5\\tLOGIN\\n"},
       "CONT\t5\tUsername:\nclosed\n"},
      {"line over 16 KiB", {"send", "CPID\\t" + std::string(16380, '1') + "\\n"}, "closed\n"},
      {"line of 16 KiB", {"send", "CPID\\t" + std::string(16379, '1') + "\\n"}, "open\n"},
      {"major version 2", {"raw", "VERSION\\t2\\t0\\n"}, "closed\n"},
      {"unknown mechanism",
       {"send", "AUTH\\t1\\tGSSAPI\\n"},
       "FAIL\t1\treason=Unsupported authentication mechanism\nopen\n"},
      {"mechanism in lower case", {"send", "AUTH\\t1\\tlogin\\n"}, "CONT\t1\tUsername:\nopen\n"},
      {"response not base64",
       {"send", "AUTH\\t1\\tLOGIN\\nCONT\\t1\\t!!\\n"},
       "CONT\t1\tUsername:\nFAIL\t1\treason=Invalid base64 data in continued response\nopen\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.out, client(sock, c.args)) << c.name;
    // Run after each case, not once at the end, so that a failure names the case that did the
    // damage.
    EXPECT_EQ("OK\t1\tuser=tim\n", client(sock, {"auth", "PLAIN", "tim", kTimPassword})) << c.name;
  }
  EXPECT_TRUE(authd->running());
}

// A module that cannot be reached is no verdict: "temp", so that the mail server says "try again
// later" (454), never "wrong password" (535).
TEST_F(Authd, NoVerdictIsTemporary) {
  // The test starts nothing on nothing.sock, so the connection to the module fails.
  const auto authd = start("axo-authd", dir_ / "authd.sock",
                           {{"AXO_SASL_PLAIN", "axo-local:" + (dir_ / "nothing.sock")}});
  ASSERT_TRUE(authd);
  EXPECT_EQ("FAIL\t1\tuser=tim\ttemp\n",
            client(dir_ / "authd.sock", {"auth", "PLAIN", "tim", kTimPassword}));
  EXPECT_NE(std::string::npos, authd->errors().find("? PLAIN unavailable tim\n"));
}

// No account can match an empty password or an account too long for a request: a refusal, not
// a failure to check (which would make mail clients retry instead of asking the user again).
TEST_F(Authd, EmptyPasswordAndOverlongAccountAreRefused) {
  const auto authd = start_authd(dir_ / "authd.sock");
  ASSERT_TRUE(authd);
  const std::string sock = dir_ / "authd.sock";
  // The answer is the plain FAIL of a wrong password, without "temp".
  EXPECT_EQ("FAIL\t1\tuser=tim\n", client(sock, {"auth", "PLAIN", "tim", ""}));
  // 600 letters are refused both as the whole account and as its domain, and the reply repeats the
  // name uncut.
  const std::string long_name(600, 'a');
  EXPECT_EQ("FAIL\t1\tuser=" + long_name + "\n", client(sock, {"auth", "PLAIN", long_name, "x"}));
  EXPECT_EQ("FAIL\t1\tuser=tim@" + long_name + "\n",
            client(sock, {"auth", "PLAIN", "tim@" + long_name, "x"}));
}

// A client that does not answer a challenge, or does not finish a line, within AXO_AUTH_TIMEOUT
// loses its connection; other clients of the same (single) process are served meanwhile.
TEST_F(Authd, SilentClientsAreCutOffWithoutHoldingOthers) {
  const auto authd = start("axo-authd", dir_ / "authd.sock",
                           {{"AXO_SASL_PLAIN", modules()}, {"AXO_AUTH_TIMEOUT", "1500"}});
  ASSERT_TRUE(authd);
  // OK comes before both "closed" lines: tim is served while the client that was asked for a user
  // name still keeps its connection.
  EXPECT_EQ("CONT\t1\tUsername:\nOK\t1\tuser=tim\nclosed\nclosed\n",
            client(dir_ / "authd.sock", {"silent", "tim", kTimPassword}));
  // No space follows "timed out": the log leaves out an empty account together with its separator.
  EXPECT_NE(std::string::npos, authd->errors().find("? LOGIN timed out\n")) << authd->errors();
}

TEST_F(Authd, BadSettingsStopTheStart) {
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::string err;
  } cases[] = {
      {"no mechanism",
       {},
       "axo-authd: error: no mechanism enabled: set AXO_SASL_PLAIN, AXO_SASL_LOGIN or "
       "AXO_SASL_CRAM_MD5\n"},
      {"budget",
       {{"AXO_SASL_PLAIN", "x"}, {"AXO_AUTH_TIMEOUT", "1s"}},
       "axo-authd: error: AXO_AUTH_TIMEOUT is not a number of milliseconds: 1s\n"},
  };
  for (const auto& c : cases) {
    // The program is run directly, because start() waits for a socket and counts a program that
    // exits as a failure.
    Command command{{bin("axo-authd"), dir_ / "authd.sock"}};
    command.set = c.env;
    // A setting in the tester's own environment could enable a mechanism, so all four are unset,
    // except those that the case sets itself.
    command.unset = {"AXO_SASL_PLAIN", "AXO_SASL_LOGIN", "AXO_SASL_CRAM_MD5", "AXO_AUTH_TIMEOUT"};
    for (const auto& [name, value] : c.env) std::erase(command.unset, name);
    const Outcome o = run(command);
    EXPECT_EQ(6, o.status) << c.name;
    EXPECT_EQ(c.err, o.err) << c.name;
  }
  struct stat st;
  // Neither run may leave a socket file behind.
  EXPECT_NE(0, lstat((dir_ / "authd.sock").c_str(), &st));
}

TEST_F(Authd, StopsOnSigterm) {
  const std::string sock = dir_ / "authd.sock";
  auto authd = start_authd(sock);
  ASSERT_TRUE(authd);
  EXPECT_EQ(0, authd->terminate());
  struct stat st;
  // A clean stop also removes the socket file.
  EXPECT_NE(0, lstat(sock.c_str(), &st));
}

TEST_F(Authd, Workers) {
  auto env =
      std::map<std::string, std::string>{{"AXO_SASL_PLAIN", modules()}, {"AXO_WORKERS", "3"}};
  const auto authd = start("axo-authd", dir_ / "authd.sock", env);
  ASSERT_TRUE(authd);
  // Six clients, twice the number of workers, come one after another. Each has to be served
  // whichever worker takes it, and the stop afterwards still has to return 0.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ("OK\t1\tuser=tim\n",
              client(dir_ / "authd.sock", {"auth", "PLAIN", "tim", kTimPassword}));
  EXPECT_EQ(0, authd->terminate());
}

}  // namespace
}  // namespace axo::test
