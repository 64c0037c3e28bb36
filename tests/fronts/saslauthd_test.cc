// axo-saslauthd end to end: Cyrus SASL's testsaslauthd, and raw requests, with real modules behind.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/fronts/fronts_fixture.h"

namespace axo::test {
namespace {

// Puts the length in front of the string as two bytes, high byte first: "tim" becomes 00 03 and
// its three letters, and 600 bytes get the length 02 58. Lengths above 65535 do not fit in the two
// bytes.
std::string counted(const std::string& s) {
  return std::string(1, static_cast<char>(s.size() >> 8)) +
         std::string(1, static_cast<char>(s.size() & 0xFF)) + s;
}

class Saslauthd : public Fronts {
 protected:
  void SetUp() override {
    Fronts::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // front would be started on modules that may not be there.
    if (HasFatalFailure()) return;
    socket_ = dir_ / "mux";
    server_ = start("axo-saslauthd", socket_, {{"AXO_MODULES", modules()}});
    ASSERT_TRUE(server_);
  }

  // What testsaslauthd printed, and its exit status.
  std::string testsaslauthd(const std::string& user, const std::string& password,
                            const std::string& service = "", const std::string& realm = "") {
    Command c{{"testsaslauthd", "-f", socket_, "-u", user, "-p", password}};
    // An empty service or realm leaves its option out altogether, rather than passing an empty
    // argument.
    if (!service.empty()) c.argv.insert(c.argv.end(), {"-s", service});
    if (!realm.empty()) c.argv.insert(c.argv.end(), {"-r", realm});
    const Outcome o = run(c);
    // Output and status are joined so that one comparison covers both.
    return o.out + "exit " + std::to_string(o.status);
  }

  std::string socket_;
  // Members of the derived class are destroyed before those of the base, so the front goes before
  // the modules it asks and the directory that holds its socket.
  std::unique_ptr<Server> server_;
};

TEST_F(Saslauthd, Testsaslauthd) {
  const std::string ok = "0: OK \"Success.\"\nexit 0";
  const std::string no = "0: NO \"authentication failed\"\nexit 255";
  const struct {
    const char* name;
    std::string user, password, service, realm, out;
  } cases[] = {
      {"right", "tim", kTimPassword, "smtp", "", ok},
      {"wrong", "tim", "tanstaaftanstaaF", "smtp", "", no},
      {"unknown account: the same answer", "nobody", kTimPassword, "smtp", "", no},
      {"realm as domain", "ann", kAnnPassword, "imap", "example.org", ok},
      {"another realm", "ann", kAnnPassword, "imap", "example.com", no},
      {"domain in the login", "ann@example.org", kAnnPassword, "", "", ok},
      {"realm over the login's own", "ann@example.com", kAnnPassword, "", "example.org", no},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.out, testsaslauthd(c.user, c.password, c.service, c.realm)) << c.name;
  // The service is shown where the mechanism would be; never a password.
  const std::string log = server_->errors();
  EXPECT_NE(std::string::npos, log.find("+ smtp accepted tim\n")) << log;
  EXPECT_NE(std::string::npos, log.find("- smtp rejected nobody\n")) << log;
  // This line comes from the login "ann" with the realm example.org, so the log names the account
  // with its domain.
  EXPECT_NE(std::string::npos, log.find("+ imap accepted ann@example.org\n")) << log;
  // Both passwords were also sent in refused checks (nobody, ann at example.com), so this covers
  // rejected lines as well as accepted ones.
  EXPECT_EQ(std::string::npos, log.find(kTimPassword)) << log;
  EXPECT_EQ(std::string::npos, log.find(kAnnPassword)) << log;
}

TEST_F(Saslauthd, MalformedAndTruncatedRequests) {
  const std::string no_malformed = counted("NO malformed request");
  const std::string no = counted("NO authentication failed");
  // The limit case announces 04 01, which is 1025 bytes, and sends that many, so its length alone
  // gets it refused. The login with a NUL carries tim's right password: cut at the NUL it would be
  // accepted. The account of 600 bytes passes as a counted string and must still end in a plain
  // refusal, not in "malformed request".
  const struct {
    const char* name;
    std::string request, reply;
  } cases[] = {
      {"truncated in a length", counted("tim") + "\x00", no_malformed},
      {"truncated in a string", counted("tim") + counted(kTimPassword).substr(0, 5), no_malformed},
      {"three strings", counted("tim") + counted(kTimPassword) + counted("smtp"), no_malformed},
      {"string over the limit", std::string("\x04\x01", 2) + std::string(1025, 'a'), no_malformed},
      {"empty password", counted("tim") + counted("") + counted("") + counted(""), no},
      {"empty login", counted("") + counted(kTimPassword) + counted("") + counted(""), no},
      {"login with a NUL",
       counted(std::string("tim\0x", 5)) + counted(kTimPassword) + counted("") + counted(""), no},
      {"account too long for a request",
       counted(std::string(600, 'a')) + counted("x") + counted("") + counted(""), no},
      {"right, with bytes after it",
       counted("tim") + counted(kTimPassword) + counted("") + counted("") + "trailing",
       counted("OK")},
  };
  // A request cut short is answered only after the client has ended its side, so these exchanges
  // end it once the bytes are sent.
  for (const auto& c : cases) EXPECT_EQ(c.reply, local_exchange(socket_, c.request)) << c.name;
  // A request whole but the connection left open is answered at once.
  EXPECT_EQ(
      counted("OK"),
      local_exchange(socket_, counted("tim") + counted(kTimPassword) + counted("") + counted(""),
                     false));
  // All the cases went to one server, so it must have survived each of them.
  EXPECT_TRUE(server_->running());
}

// A lookup secret in the front's environment must never turn a password check into a lookup: a
// module that runs in lookup mode would then accept any password.
TEST_F(Fronts, LookupSecretNeverReachesTheModules) {
  // The module and both fronts get the same secret. Otherwise a front that passed its secret on
  // could go unnoticed.
  const auto lookup = std::make_unique<Server>(
      std::vector<std::string>{bin("axo-pwfile-local"), dir_ / "lookup.sock"},
      std::map<std::string, std::string>{{"AXO_PWFILE_PATH", dir_ / "passwd"},
                                         {"AXO_LOOKUP_SECRET", "letmein"}});
  // A module that is down also leads to a "NO" reply, so the refusals below mean something only if
  // this one runs.
  ASSERT_TRUE(lookup->started()) << lookup->errors();
  const std::string modules = "axo-local:" + (dir_ / "lookup.sock");
  const auto saslauthd = start("axo-saslauthd", dir_ / "mux",
                               {{"AXO_MODULES", modules}, {"AXO_LOOKUP_SECRET", "letmein"}});
  ASSERT_TRUE(saslauthd);
  const Outcome o =
      run({{"testsaslauthd", "-f", dir_ / "mux", "-u", "tim", "-p", "not the password"}});
  // Position 0 means that the output begins with the refusal; the reason after it is left open.
  EXPECT_EQ(0u, o.out.find("0: NO ")) << o.out;
  // The same check for the other front, which takes its module list from the mechanism's own
  // variable.
  const auto authd = start("axo-authd", dir_ / "authd.sock",
                           {{"AXO_SASL_PLAIN", modules}, {"AXO_LOOKUP_SECRET", "letmein"}});
  ASSERT_TRUE(authd);
  const Outcome a = run({{"/usr/bin/python3", AXO_FRONTS_TESTS "/authd_client.py",
                          dir_ / "authd.sock", "auth", "PLAIN", "tim", "not the password"}});
  EXPECT_EQ(0u, a.out.find("FAIL\t1\t")) << a.out;
}

}  // namespace
}  // namespace axo::test
