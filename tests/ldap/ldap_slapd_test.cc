// axo-ldap against a private slapd that the test starts (one for the whole binary, plus one
// without TLS for the refusal of StartTLS): both methods of checking passwords over every scheme
// the directory may hold, hostile account names, TLS, failover, a restart under a long-running
// module, lookup mode, and the settings that are refused at start.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nettle/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "axo/protocol.h"
#include "tests/ldap/slapd.h"
#include "tests/module/server_harness.h"
#include "tests/support/wire.h"

namespace axo::test::ldap {
namespace {

using Env = std::map<std::string, std::string>;

// ask() removes each of these from the child's environment unless the case sets it, so a value
// from the shell that runs the tests cannot change a result. A setting that a test uses has to be
// listed here as well.
const char* const kSettings[] = {"AXO_LOOKUP_SECRET",     "AXO_LDAP_URI",     "AXO_LDAP_BASE",
                                 "AXO_LDAP_FILTER",       "AXO_LDAP_BIND_DN", "AXO_LDAP_AUTH",
                                 "AXO_LDAP_BIND_PW_FILE", "AXO_LDAP_TLS",     "AXO_LDAP_CA_FILE",
                                 "AXO_LDAP_TIMEOUT",      "AXO_LDAP_ATTRS"};

// Builds one LDIF entry, closed by the blank line that separates entries, so results can be
// concatenated. The password goes in verbatim: it may carry a scheme prefix or, as for fay, a line
// break and a second userPassword line.
std::string person(const std::string& uid, int number, const std::string& password,
                   const std::string& ou = "people") {
  return "dn: uid=" + uid + ",ou=" + ou + "," + kBase +
         "\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\nuid: " + uid + "\ncn: User " +
         uid + "\nsn: " + uid + "\nuidNumber: " + std::to_string(number) +
         "\ngidNumber: 100\nhomeDirectory: /home/" + uid + "\nmail: " + uid +
         "@example.org\nuserPassword: " + password + "\n\n";
}

// One directory serves the whole suite, while ask() starts a new module process for each request.
// A test that stops the server must start it again, since the tests after it use the same one.
class Ldap : public ::testing::Test {
 protected:
  // Builds the whole directory as one LDIF text, with the two organizational units ahead of the
  // people under them. The accounts differ mainly in how the password is stored, so a failing case
  // points at one scheme.
  static void SetUpTestSuite() {
    std::string ldif;
    for (const char* ou : {"people", "others"})
      ldif += "dn: ou=" + std::string(ou) + "," + kBase +
              "\nobjectClass: organizationalUnit\nou: " + ou + "\n\n";
    // joe is written out because he needs what person() does not give: a loginShell, a gecos and a
    // cn that differs from the uid. joe_facts() depends on these values.
    ldif += "dn: uid=joe,ou=people," + std::string(kBase) +
            "\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\nuid: joe\ncn: Joe "
            "Bloggs\nsn: Bloggs\nuidNumber: 1000\ngidNumber: 100\nhomeDirectory: /home/joe\n"
            "loginShell: /bin/sh\ngecos: Joe Bloggs,Room 1\nmail: joe@example.org\n"
            "userPassword: " +
            hash_with_tool("{SSHA}", "s3cret") + "\n\n";
    // mkpasswd and openssl print a bare crypt string, so the scheme is put in front here. The
    // output of slappasswd already begins with its scheme and is used as it comes.
    ldif += person("ann", 1001, hash_with_tool("yescrypt", "ann-pw").insert(0, "{CRYPT}"));
    ldif += person("bob", 1002, hash_with_tool("sha512crypt", "bob-pw").insert(0, "{CRYPT}"));
    ldif += person("cat", 1003, hash_with_tool("{ARGON2}", "cat-pw"));
    ldif += person("dan", 1004, "dan-pw");
    ldif += person("eve", 1005, hash_with_tool("{SHA}", "eve-pw"));
    // Two values: either password is the account's.
    ldif += person(
        "fay", 1006,
        "{MD5}X03MO1qnZdYdgyfeuILPmQ==\nuserPassword: " + hash_with_tool("{SSHA}", "fay-pw"));
    // The {CLEARTEXT} prefix belongs to the stored value, not to the password. Only the compare
    // method's tests log in as gus.
    ldif += person("gus", 1007, "{CLEARTEXT}gus-pw");
    // The same uid and password in two branches: a search from the base finds both, a search from
    // ou=others finds one.
    ldif += person("twin", 1009, "twin-pw") + person("twin", 1010, "twin-pw", "others");
    // The value x is there to be found again: the replace below cuts the 16 characters of
    // "userPassword: x" and its line end. No other entry may have exactly x as its password, or
    // the first such line would go instead.
    ldif += person("nopw", 1011, "x");
    // "zö": LDIF wants non-ASCII values in base64.
    ldif +=
        "dn:: dWlkPXrDtixvdT1wZW9wbGUsZGM9ZXhhbXBsZSxkYz1vcmc=\nobjectClass: inetOrgPerson\n"
        "objectClass: posixAccount\nuid:: esO2\ncn: Zo\nsn: Zo\nuidNumber: 1008\n"
        "gidNumber: 100\nhomeDirectory: /home/zo\nuserPassword: zo-pw\n\n";
    // The entry without a password attribute.
    ldif.replace(ldif.find("userPassword: x\n"), 16, "");
    // The constructor reports failure through error() rather than by throwing, so the pointer is
    // set either way and SetUp() decides what to do.
    server_ = new Slapd(true, ldif);
  }
  // The destructor ends the slapd process, which would otherwise outlive the test binary.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Runs before each test, so a machine without slapd skips the suite instead of failing it. A
  // server that did not come back from a restart has its error set too and skips the tests after
  // it.
  void SetUp() override {
    if (!server_->error().empty()) GTEST_SKIP() << server_->error();
  }

  // The settings of a posixAccount directory over ldapi://, overridden by `env`.
  static Env settings(const Env& env = {}) {
    Env all = {{"AXO_LDAP_URI", server_->ldapi_uri()},
               {"AXO_LDAP_BASE", kBase},
               {"AXO_LDAP_CA_FILE", server_->ca_file()}};
    // Assignment replaces a default that is already there, where insert would keep it. An empty
    // string therefore reaches the module as a setting that is set but empty, which is not the
    // same as one left out.
    for (const auto& [k, v] : env) all[k] = v;
    return all;
  }
  // Holds only what the compare method adds; URI, base and CA file come from settings() when ask()
  // merges the two. The reader's DN is needed because slapd's access rules let that DN alone read
  // userPassword.
  static Env compare(const Env& env = {}) {
    Env all = {{"AXO_LDAP_AUTH", "compare"},
               {"AXO_LDAP_BIND_DN", kReaderDn},
               {"AXO_LDAP_BIND_PW_FILE", server_->reader_pw_file()}};
    for (const auto& [k, v] : env) all[k] = v;
    return all;
  }

  // Runs the module once with the request on its input and collects output, errors and exit
  // status. `env` needs to name only what differs from settings().
  static Outcome ask(const Items& credentials, const Env& env = {}) {
    Command c{.argv = {bin("axo-ldap")}, .input = request2(credentials), .set = settings(env)};
    for (const char* name : kSettings)
      if (c.set.count(name) == 0) c.unset.push_back(name);
    return run(c);
  }

  // Owned by the suite: created in SetUpTestSuite() and deleted in TearDownTestSuite(). The static
  // helpers read it, so they work only between those two.
  static Slapd* server_;
};
Slapd* Ldap::server_;

// Leaves out the domain, which matters for a filter with %d: MailDirectory uses this as its case
// without a domain.
Items login(const std::string& account, const std::string& password) {
  return {{CRED_ACCOUNT, account}, {CRED_PASSWORD, password}};
}

// The complete answer for joe, compared byte for byte, so the order of the facts counts as well as
// their values. Both methods and lookup mode must give the same one.
std::string joe_facts() {
  return response2(0, {{FACT_USERNAME, "joe"},
                       {FACT_USERID, "1000"},
                       {FACT_GROUPID, "100"},
                       {FACT_REALNAME, "Joe Bloggs"},
                       {FACT_DIRECTORY, "/home/joe"},
                       {FACT_SHELL, "/bin/sh"},
                       {FACT_MAILBOX, "joe@example.org"}});
}

// The first byte of an answer is its status. The cast keeps a byte such as 0xff at 255; as a
// signed char it would become -1, the value used here for no answer at all.
int status_of(const Outcome& o) {
  return o.out.empty() ? -1 : static_cast<unsigned char>(o.out[0]);
}

// `want` is checked twice, against the status byte of the answer and against the exit status of
// the process, which must agree.
struct Case {
  const char* name;
  Items credentials;
  int want;
};

// The fixture's ask() is a protected member that this free function cannot reach, so the tests
// hand it in. EXPECT rather than ASSERT lets the remaining cases run after one fails.
void expect_statuses(const std::vector<Case>& cases, const Env& env,
                     const std::function<Outcome(const Items&, const Env&)>& ask) {
  for (const Case& c : cases) {
    const Outcome o = ask(c.credentials, env);
    EXPECT_EQ(c.want, status_of(o)) << c.name << "\n" << o.err;
    EXPECT_EQ(c.want, o.status) << c.name;
  }
}

// Every scheme that both methods check; the bind method leaves the check to slapd.
const std::vector<Case> kCommonCases = {
    {"ssha", login("joe", "s3cret"), 0},
    {"ssha wrong", login("joe", "s3cret "), ERR_PERMANENT},
    {"account letter case", login("JOE", "s3cret"), 0},
    {"crypt yescrypt", login("ann", "ann-pw"), 0},
    {"crypt yescrypt wrong", login("ann", "bob-pw"), ERR_PERMANENT},
    {"crypt sha-512", login("bob", "bob-pw"), 0},
    {"crypt sha-512 wrong", login("bob", "Bob-pw"), ERR_PERMANENT},
    {"argon2", login("cat", "cat-pw"), 0},
    {"argon2 wrong", login("cat", "cat-p"), ERR_PERMANENT},
    {"plain", login("dan", "dan-pw"), 0},
    {"plain wrong", login("dan", "dan-pwx"), ERR_PERMANENT},
    {"sha", login("eve", "eve-pw"), 0},
    {"second value", login("fay", "fay-pw"), 0},
    {"no password attribute", login("nopw", "x"), ERR_PERMANENT},
    {"unknown account", login("nosuch", "x"), ERR_PERMANENT},
    {"empty password", login("joe", ""), ERR_NO_CREDENTIAL},
    {"password of a NUL", login("joe", std::string(1, '\0')), ERR_NO_CREDENTIAL},
    {"password cut at a NUL", login("joe", std::string("s3cret\0x", 8)), ERR_PERMANENT},
    {"no account", {{CRED_PASSWORD, "s3cret"}}, ERR_NO_CREDENTIAL},
    {"ambiguous", login("twin", "twin-pw"), ERR_PERMANENT},
};

// With no overrides AXO_LDAP_AUTH is unset, and the module uses the bind method by default.
TEST_F(Ldap, BindMethod) {
  expect_statuses(kCommonCases, {}, ask);
  const Outcome o = ask(login("joe", "s3cret"));
  EXPECT_EQ(joe_facts(), o.out) << o.err;
  // A successful login must leave the error stream empty, so that a warning does not go unnoticed
  // behind a correct answer.
  EXPECT_EQ("", o.err);
}

TEST_F(Ldap, CompareMethod) {
  // A copy, because the {CLEARTEXT} and {MD5} cases hold for this method only and the bind method
  // runs the shared list as it stands.
  std::vector<Case> cases = kCommonCases;
  // For the stored {CLEARTEXT}gus-pw only gus-pw logs in. Typing the stored text whole is refused,
  // and so is fay's {MD5} text: a value with a scheme must not be compared as if it were the
  // password.
  cases.push_back({"cleartext", login("gus", "gus-pw"), 0});
  cases.push_back({"cleartext wrong", login("gus", "{CLEARTEXT}gus-pw"), ERR_PERMANENT});
  cases.push_back({"only the unknown scheme's text", login("fay", "{MD5}X03MO1qnZdYdgyfeuILPmQ=="),
                   ERR_PERMANENT});
  expect_statuses(cases, compare(), ask);
  const Outcome o = ask(login("joe", "s3cret"), compare());
  EXPECT_EQ(joe_facts(), o.out) << o.err;

  // A scheme that cannot be checked: one line naming it, never the value.
  const Outcome md5 = ask(login("fay", "wrong"), compare());
  // fay has an {MD5} and an {SSHA} value. The password matches neither, so the login is refused
  // with one error line; the shared case "second value" shows that the {MD5} value does not keep
  // the other from matching.
  EXPECT_EQ(ERR_PERMANENT, md5.status);
  EXPECT_EQ(
      "axo-ldap: error: a userPassword value of the scheme {MD5} cannot be checked: refused\n",
      md5.err);

  // Without the right to read userPassword there is nothing to compare with.
  const Outcome anonymous = ask(login("joe", "s3cret"), {{"AXO_LDAP_AUTH", "compare"}});
  // Unbound, the module still finds the entry but gets no userPassword from slapd, so the outcome
  // is that of an account without a password.
  EXPECT_EQ(ERR_PERMANENT, anonymous.status) << anonymous.err;
}

// CRAM-MD5 only where the directory holds the password itself.
TEST_F(Ldap, ChallengeResponse) {
  const std::string challenge = "<1896.697170952@postoffice.example.net>";
  // Computes the response as a client does: HMAC-MD5 with the password as key and the challenge as
  // message. The digest is passed as 16 raw bytes, not as hex text.
  auto cram = [&](const std::string& account, const std::string& password) {
    struct hmac_md5_ctx ctx;
    uint8_t digest[16];
    hmac_md5_set_key(&ctx, password.size(), reinterpret_cast<const uint8_t*>(password.data()));
    hmac_md5_update(&ctx, challenge.size(), reinterpret_cast<const uint8_t*>(challenge.data()));
    hmac_md5_digest(&ctx, sizeof digest, digest);
    return Items{{CRED_ACCOUNT, account},
                 {CRED_CHALLENGE, challenge},
                 {CRED_RESPONSE, std::string(reinterpret_cast<char*>(digest), 16)},
                 {CRED_RESPONSE_TYPE, "CRAM-MD5"}};
  };
  // The check needs the password itself as the HMAC key. A hash such as joe's cannot supply it,
  // which counts as a credential that cannot be used rather than as a wrong password.
  expect_statuses({{"plain value", cram("dan", "dan-pw"), 0},
                   {"cleartext value", cram("gus", "gus-pw"), 0},
                   {"wrong password", cram("dan", "dan-px"), ERR_PERMANENT},
                   {"hashed value", cram("joe", "s3cret"), ERR_NO_CREDENTIAL}},
                  compare(), ask);
  // dan's value is plain, yet the bind method has no password to present to slapd: a response is
  // not one.
  expect_statuses({{"bind method", cram("dan", "dan-pw"), ERR_NO_CREDENTIAL}}, {}, ask);
}

// No account name changes what the filter selects.
TEST_F(Ldap, HostileAccounts) {
  // Most cases carry joe's real password, so a name taken as filter syntax could log in: "jo*"
  // would match joe alone, and the escape \65 stands for the letter e. The explicit lengths 4 and
  // 11 keep the NUL and what follows it, which a plain literal would lose. The split literal stops
  // the hex escape from swallowing the e.
  const std::vector<Case> cases = {
      {"star", login("*", "s3cret"), ERR_PERMANENT},
      {"prefix and star", login("jo*", "s3cret"), ERR_PERMANENT},
      {"closing parenthesis", login("joe)(uid=*", "s3cret"), ERR_PERMANENT},
      {"or injection", login("*)(|(uid=*", "s3cret"), ERR_PERMANENT},
      {"backslash escape", login("jo\\65", "s3cret"), ERR_PERMANENT},
      {"NUL", login(std::string("joe\0", 4), "s3cret"), ERR_PERMANENT},
      {"NUL and more", login(std::string("joe\0)(uid=*", 11), "s3cret"), ERR_PERMANENT},
      {"non-ASCII unknown",
       login("j\xc3\xb6"
             "e",
             "s3cret"),
       ERR_PERMANENT},
      {"non-ASCII found", login("z\xc3\xb6", "zo-pw"), 0},
      {"invalid UTF-8", login("z\xff", "zo-pw"), ERR_PERMANENT},
  };
  // zö must still be found, so escaping has to keep valid names intact and not merely refuse odd
  // bytes.
  expect_statuses(cases, {}, ask);
  expect_statuses(cases, compare(), ask);
}

TEST_F(Ldap, AmbiguousFilterPicksNone) {
  // Both entries accept this password, so picking either would give 0. Only refusing them both
  // gives ERR_PERMANENT.
  for (const Env& env : {Env{}, compare()}) {
    const Outcome o = ask(login("twin", "twin-pw"), env);
    EXPECT_EQ(ERR_PERMANENT, o.status);
    EXPECT_EQ("axo-ldap: error: more than one entry matches the filter under " +
                  std::string(kBase) + ": none is used\n",
              o.err);
  }
  // A narrower base makes it one.
  const Outcome o =
      ask(login("twin", "twin-pw"), {{"AXO_LDAP_BASE", "ou=others," + std::string(kBase)}});
  // Under ou=others just the entry with uidNumber 1010 is left, and the same login succeeds.
  EXPECT_EQ(0, o.status) << o.err;
}

// A mail directory: the account and domain make the address; ids fixed for a virtual user.
TEST_F(Ldap, MailDirectory) {
  const Env env = {{"AXO_LDAP_FILTER", "(&(objectClass=inetOrgPerson)(mail=%u@%d))"},
                   {"AXO_LDAP_ATTRS",
                    "username=mail,userid=\"5000\",groupid=\"5000\",realname=cn,"
                    "directory=homeDirectory,domain=\"example.org\""}};
  const Outcome o =
      ask({{CRED_ACCOUNT, "joe"}, {CRED_DOMAIN, "example.org"}, {CRED_PASSWORD, "s3cret"}}, env);
  // The user id is the fixed 5000, not the entry's 1000. Shell and mailbox are not in the list and
  // still appear, so the setting replaces single mappings and leaves the other defaults in place.
  EXPECT_EQ(response2(0, {{FACT_USERNAME, "joe@example.org"},
                          {FACT_USERID, "5000"},
                          {FACT_GROUPID, "5000"},
                          {FACT_REALNAME, "Joe Bloggs"},
                          {FACT_DIRECTORY, "/home/joe"},
                          {FACT_SHELL, "/bin/sh"},
                          {FACT_DOMAIN, "example.org"},
                          {FACT_MAILBOX, "joe@example.org"}}),
            o.out)
      << o.err;
  // The domain is escaped like the account: as a wildcard, "*" would make the filter mail=joe@*
  // and find joe.
  expect_statuses(
      {{"other domain",
        {{CRED_ACCOUNT, "joe"}, {CRED_DOMAIN, "example.net"}, {CRED_PASSWORD, "s3cret"}},
        ERR_PERMANENT},
       {"no domain", login("joe", "s3cret"), ERR_PERMANENT},
       {"domain injection",
        {{CRED_ACCOUNT, "joe"}, {CRED_DOMAIN, "*"}, {CRED_PASSWORD, "s3cret"}},
        ERR_PERMANENT}},
      env, ask);
}

TEST_F(Ldap, LookupMode) {
  // A secret that is set but empty turns lookup mode on without asking for one: the request names
  // the account alone, with no password, and gets the full facts.
  for (const Env& env : {Env{{"AXO_LOOKUP_SECRET", ""}}, compare({{"AXO_LOOKUP_SECRET", ""}})}) {
    const Outcome o = ask({{CRED_ACCOUNT, "joe"}}, env);
    EXPECT_EQ(joe_facts(), o.out) << o.err;
  }
  // With a secret configured the request has to carry it. Leaving it out gives ERR_NO_CREDENTIAL,
  // even though the account exists.
  Env secret = {{"AXO_LOOKUP_SECRET", "lookup-s3cret"}};
  EXPECT_EQ(joe_facts(), ask({{CRED_ACCOUNT, "joe"}, {CRED_SECRET, "lookup-s3cret"}}, secret).out);
  EXPECT_EQ(ERR_NO_CREDENTIAL, ask({{CRED_ACCOUNT, "joe"}}, secret).status);
  // An ambiguous name is refused here too, with no password check involved.
  EXPECT_EQ(ERR_PERMANENT, ask({{CRED_ACCOUNT, "twin"}}, {{"AXO_LOOKUP_SECRET", ""}}).status);
}

// A missing required fact or a number that is none is the directory's fault, not the account's.
TEST_F(Ldap, FactsTheEntryLacks) {
  // Maps userid to loginShell, whose value /bin/sh is no number. The password is right, so the
  // outcome must be ERR_CONFIG and not a refusal of the account.
  const Outcome o = ask(login("joe", "s3cret"), {{"AXO_LDAP_ATTRS", "userid=loginShell"}});
  EXPECT_EQ(ERR_CONFIG, o.status);
  EXPECT_EQ(
      "axo-ldap: error: the entry uid=joe,ou=people,dc=example,dc=org has no number for "
      "userid\n",
      o.err);
  // No entry has this attribute, and the home directory is a fact the answer cannot do without.
  const Outcome none = ask(login("joe", "s3cret"), {{"AXO_LDAP_ATTRS", "directory=nosuchAttr"}});
  EXPECT_EQ(ERR_CONFIG, none.status);
}

TEST_F(Ldap, Tls) {
  const std::vector<std::pair<const char*, Env>> ok = {
      {"StartTLS", {{"AXO_LDAP_URI", server_->ldap_uri()}}},
      {"ldaps", {{"AXO_LDAP_URI", server_->ldaps_uri()}}},
      {"ldaps whatever AXO_LDAP_TLS says",
       {{"AXO_LDAP_URI", server_->ldaps_uri()}, {"AXO_LDAP_TLS", "none"}}},
      {"no TLS asked for", {{"AXO_LDAP_URI", server_->ldap_uri()}, {"AXO_LDAP_TLS", "none"}}},
      {"StartTLS, compare method", compare({{"AXO_LDAP_URI", server_->ldap_uri()}})},
  };
  for (const auto& [name, env] : ok) {
    const Outcome o = ask(login("joe", "s3cret"), env);
    EXPECT_EQ(joe_facts(), o.out) << name << "\n" << o.err;
  }
  const std::vector<std::pair<const char*, Env>> refused = {
      {"StartTLS, another CA",
       {{"AXO_LDAP_URI", server_->ldap_uri()}, {"AXO_LDAP_CA_FILE", server_->other_ca_file()}}},
      {"ldaps, another CA",
       {{"AXO_LDAP_URI", server_->ldaps_uri()}, {"AXO_LDAP_CA_FILE", server_->other_ca_file()}}},
      {"StartTLS, a name the certificate does not carry",
       {{"AXO_LDAP_URI", server_->ldap_uri("127.0.0.2")}}},
      {"ldaps, a name the certificate does not carry",
       {{"AXO_LDAP_URI", server_->ldaps_uri("127.0.0.2")}}},
  };
  for (const auto& [name, env] : refused) {
    const Outcome o = ask(login("joe", "s3cret"), env);
    // The answer is the status with no facts, and the password must not turn up in the error text.
    EXPECT_EQ(response2(ERR_IO, {}), o.out) << name << "\n" << o.err;
    EXPECT_EQ(ERR_IO, o.status) << name;
    EXPECT_EQ(std::string::npos, o.err.find("s3cret"));
  }
}

TEST_F(Ldap, ServerWithoutStartTls) {
  // A second server beside the shared one, with its own directory and ports; its destructor stops
  // it at the end of the test. It needs its own ou=people, as it shares no data with the other.
  Slapd plain(false, "dn: ou=people," + std::string(kBase) +
                         "\nobjectClass: organizationalUnit\nou: people\n\n" +
                         person("joe", 1000, "s3cret"));
  if (!plain.error().empty()) GTEST_SKIP() << plain.error();
  // The module must not fall back to an unencrypted connection when StartTLS is refused. The same
  // login with "none" succeeds below, so TLS is what makes the difference.
  const Outcome refused = ask(login("joe", "s3cret"), {{"AXO_LDAP_URI", plain.ldap_uri()}});
  EXPECT_EQ(ERR_IO, refused.status) << refused.err;
  const Outcome none =
      ask(login("joe", "s3cret"), {{"AXO_LDAP_URI", plain.ldap_uri()}, {"AXO_LDAP_TLS", "none"}});
  EXPECT_EQ(0, none.status) << none.err;
}

TEST_F(Ldap, Failover) {
  // The port was free a moment ago and nothing listens on it, so connecting is refused at once.
  const std::string dead = "ldap://127.0.0.1:" + std::to_string(free_tcp_port());
  // The URIs are tried in order. The second list also has a double space, which must not count as
  // an empty URI, and a server whose certificate does not fit, so a failed TLS check moves on to
  // the next URI as a refused connection does.
  for (const std::string& uris :
       {dead + " " + server_->ldapi_uri(),
        dead + "  " + server_->ldap_uri("127.0.0.2") + " " + server_->ldap_uri()}) {
    const Outcome o = ask(login("joe", "s3cret"), {{"AXO_LDAP_URI", uris}});
    EXPECT_EQ(joe_facts(), o.out) << uris << "\n" << o.err;
  }
  const Outcome none = ask(login("joe", "s3cret"), {{"AXO_LDAP_URI", dead}});
  EXPECT_EQ(response2(ERR_IO, {}), none.out);
  EXPECT_EQ(ERR_IO, none.status);
}

// A server that accepts the connection and never answers: the time limit ends the wait.
TEST_F(Ldap, SilentServer) {
  // Nothing calls accept() on this socket. The kernel completes the connection from the listen
  // queue, so the module connects and then waits for bytes that do not come.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  // Connections that are not accepted stay in the queue, so the backlog needs room for those of
  // all the runs below.
  ASSERT_EQ(0, listen(fd, 8));
  // The bind above asked for port 0, so the kernel chose the port and it has to be read back.
  ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len));
  const std::string uri = "ldap://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // Silent after StartTLS is asked for, after a search, and during the TLS handshake of ldaps.
  const std::string ldaps = "ldaps://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  for (const auto& [u, tls] :
       {std::pair{uri, "starttls"}, std::pair{uri, "none"}, std::pair{ldaps, "none"}}) {
    const Outcome o = ask(login("joe", "s3cret"),
                          {{"AXO_LDAP_URI", u}, {"AXO_LDAP_TLS", tls}, {"AXO_LDAP_TIMEOUT", "1"}});
    EXPECT_EQ(ERR_IO, o.status) << u << " " << tls << "\n" << o.err;
  }
  // And the next URI is tried after it.
  const Outcome next =
      ask(login("joe", "s3cret"),
          {{"AXO_LDAP_URI", uri + " " + server_->ldapi_uri()}, {"AXO_LDAP_TIMEOUT", "1"}});
  EXPECT_EQ(0, next.status) << next.err;
  close(fd);
}

TEST_F(Ldap, RefusedSearch) {
  // The password is right, but the search base does not exist. That is a fault of the settings, so
  // it must not look like a refused account.
  const Outcome base =
      ask(login("joe", "s3cret"), {{"AXO_LDAP_BASE", "ou=nowhere,dc=example,dc=org"}});
  EXPECT_EQ(ERR_CONFIG, base.status) << base.err;
  TempDir d;
  write_file(d / "pw", "wrong\n", 0600);
  // The reader's password is wrong, so the compare method cannot bind. The content of the password
  // file must not show in the error.
  const Outcome bind = ask(login("joe", "s3cret"), compare({{"AXO_LDAP_BIND_PW_FILE", d / "pw"}}));
  EXPECT_EQ(ERR_CONFIG, bind.status) << bind.err;
  EXPECT_EQ(std::string::npos, bind.err.find("wrong"));
}

TEST_F(Ldap, ConfigErrors) {
  TempDir d;
  write_file(d / "empty", "", 0600);
  // Each case breaks one thing in otherwise working settings, so its failure can only come from
  // that.
  const std::vector<std::pair<const char*, Env>> bad = {
      {"no URI", {{"AXO_LDAP_URI", ""}}},
      {"another scheme", {{"AXO_LDAP_URI", "http://localhost"}}},
      {"malformed URI", {{"AXO_LDAP_URI", "ldap://[x"}}},
      {"filter", {{"AXO_LDAP_FILTER", "(uid=%u"}}},
      {"filter without the account", {{"AXO_LDAP_FILTER", "(uid=joe)"}}},
      {"method", {{"AXO_LDAP_AUTH", "sasl"}}},
      {"tls", {{"AXO_LDAP_TLS", "yes"}}},
      {"timeout", {{"AXO_LDAP_TIMEOUT", "0"}}},
      {"attributes", {{"AXO_LDAP_ATTRS", "nosuch=uid"}}},
      {"CA file", {{"AXO_LDAP_CA_FILE", d / "missing.pem"}}},
      {"bind DN without a password file", {{"AXO_LDAP_BIND_DN", kReaderDn}}},
      {"empty password file", compare({{"AXO_LDAP_BIND_PW_FILE", d / "empty"}})},
      {"password file is a directory", compare({{"AXO_LDAP_BIND_PW_FILE", d.path()}})},
  };
  for (const auto& [name, env] : bad) {
    const Outcome o = ask(login("joe", "s3cret"), env);
    EXPECT_EQ(ERR_CONFIG, o.status) << name << "\n" << o.err;
    // Settings are checked before any answer is written: the output stays empty, unlike the
    // directory errors above, which answer with a status. The error is exactly one line.
    EXPECT_EQ("", o.out) << name;
    EXPECT_EQ(1, std::count(o.err.begin(), o.err.end(), '\n')) << name << "\n" << o.err;
  }
  // No base: every setting but the URI left out of the environment.
  Command c{.argv = {bin("axo-ldap")},
            .input = request2(login("joe", "s3cret")),
            .set = {{"AXO_LDAP_URI", server_->ldapi_uri()}}};
  // ask() cannot leave the base out, since settings() fills it in, so this command is put together
  // by hand.
  for (const char* v : kSettings)
    if (std::string(v) != "AXO_LDAP_URI") c.unset.push_back(v);
  const Outcome o = run(c);
  EXPECT_EQ(ERR_CONFIG, o.status) << "no base";
  EXPECT_EQ("axo-ldap: error: AXO_LDAP_BASE: is not set\n", o.err);
}

// The module outlives its directory: 4 while slapd is down, served again by the same process
// once it is back, on connections it opens again by itself.
TEST_F(Ldap, RestartUnderLocalModule) {
  TempDir run_dir;
  const std::string sock = run_dir / "ldap.sock";
  for (const Env& method : {Env{}, compare()}) {
    Env env = settings(method);
    // The URI stays valid over the restart because slapd's ports are chosen once, in its
    // constructor.
    env["AXO_LDAP_URI"] = server_->ldap_uri();
    Server module({bin("axo-ldap-local"), sock}, env);
    ASSERT_TRUE(module.started()) << module.errors();
    const std::string req = request2(login("joe", "s3cret"));
    const std::string wrong = request2(login("joe", "nope"));
    // Both logins run before the stop, so the module has already worked with the directory when it
    // goes away.
    EXPECT_EQ(joe_facts(), local_exchange(sock, req));
    EXPECT_EQ(response2(ERR_PERMANENT, {}), local_exchange(sock, wrong));
    ASSERT_TRUE(server_->stop());
    EXPECT_EQ(response2(ERR_IO, {}), local_exchange(sock, req));
    // With slapd down, a wrong password must give ERR_IO as well: nothing has been checked, so it
    // must not be called refused.
    EXPECT_EQ(response2(ERR_IO, {}), local_exchange(sock, wrong));
    ASSERT_TRUE(server_->start()) << server_->error();
    EXPECT_EQ(joe_facts(), local_exchange(sock, req));
    EXPECT_EQ(joe_facts(), local_exchange(sock, req));
    EXPECT_EQ(response2(ERR_PERMANENT, {}), local_exchange(sock, wrong));
    EXPECT_TRUE(module.running());
    EXPECT_EQ(0, module.terminate());
    // The log and the error stream together must hold none of the passwords, including the one the
    // module binds with.
    const std::string all = module.log() + module.errors();
    for (const char* secret : {"s3cret", "nope", "reader-s3cret"})
      EXPECT_EQ(std::string::npos, all.find(secret)) << secret << "\n" << all;
    // One line for each exchange: + for accepted, - for refused, ? for no decision. The seven
    // requests above give + - while slapd is up, ? ? while it is down, and + + - after the
    // restart.
    EXPECT_EQ("Starting.\n+ joe\n- joe\n? joe\n? joe\n+ joe\n+ joe\n- joe\nStopping.\n",
              module.log());
  }
}

}  // namespace
}  // namespace axo::test::ldap
