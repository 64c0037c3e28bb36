// The checks every SQL module passes against its real database: the same accounts, templates and
// requests for each back-end, so that the three answer alike.
#include "tests/sql/sql_module_checks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "axo/protocol.h"
#include "tests/module/server_harness.h"

namespace axo::test::sql {

// The order of the columns carries their meaning: the module reads them by position, password
// first. $account stands without quotes because the module supplies it as a value.
const char kQuery[] =
    "SELECT password, name, uid, gid, home, realname, shell FROM users WHERE name = $account";

namespace {

// Made by `openssl passwd -6 -salt Nq3kPz8w s3cret`.
const char kHash[] =
    "$6$Nq3kPz8w$1XIkwZDeLpU3t9BLNENCn10jNaLvsM00vV9vlIychd3jueMDyD1wIeldJhaCWxPLUceQCe259LrOaOcDM"
    "wLMh.";

// The wanted output is a whole response, whose first byte is the status code, so one string states
// both the output and the exit status.
struct Case {
  const char* name;
  Items credentials;
  std::string want;
};

// Each case goes through its own ask, and so its own run of the module. Nothing but the database
// carries over from one case to the next, which the post-query checks rely on. The database's name
// is in each message because the same cases run against several back-ends.
void expect_cases(Database& db, const std::vector<Case>& cases, const Env& env = {}) {
  for (const Case& c : cases) {
    const Outcome o = ask(db, c.credentials, env);
    EXPECT_EQ(c.want, o.out) << db.name() << ": " << c.name << "\n" << o.err;
    // The cast keeps the byte from being read as a negative number where char is signed.
    EXPECT_EQ(static_cast<unsigned char>(c.want[0]), o.status) << db.name() << ": " << c.name;
  }
}

// A response without facts, which is what a refusal or an error looks like.
std::string status(int code) { return response2(code, {}); }

Items login(const std::string& account, const std::string& password) {
  return {{CRED_ACCOUNT, account}, {CRED_PASSWORD, password}};
}

}  // namespace

// For the name "sqlite" and the suffix "QUERY" this gives "AXO_SQLITE_QUERY".
std::string Database::var(const std::string& suffix) const {
  std::string upper = name();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  return "AXO_" + upper + "_" + suffix;
}

// Settings are layered by emplace, which leaves a key that is already there alone: the caller's
// values win, then the database's, and the standard query fills in last. The map is taken by
// value, so the caller's own copy stays as it was.
Outcome ask(Database& db, const Items& credentials, Env env) {
  for (const auto& [k, v] : db.env()) env.emplace(k, v);
  env.emplace(db.var("QUERY"), kQuery);
  // These would change the module's answer if they leaked in from the environment of the test run,
  // so they are removed unless the case sets them.
  std::vector<std::string> unset = {"AXO_LOOKUP_SECRET", "AXO_SQL_TIMEOUT", "DEBUG",
                                    db.var("POSTQUERY"), db.var("PWCMP")};
  // Being present in the map is what counts, not the value: a variable set to an empty string is
  // still passed on.
  std::erase_if(unset, [&](const std::string& name) { return env.count(name) != 0; });
  return run(Command{
      .argv = {bin(db.module())}, .input = request2(credentials), .set = env, .unset = unset});
}

// Builds the exact bytes expected, so the order of the facts matters: the real name goes before
// the directory and the shell after it. A null pointer leaves its fact out, as a null column does,
// whereas an empty string would add an empty fact.
std::string success(const std::string& name, const std::string& uid, const std::string& gid,
                    const std::string& home, const char* realname, const char* shell) {
  Items facts = {{FACT_USERNAME, name}, {FACT_USERID, uid}, {FACT_GROUPID, gid}};
  if (realname != nullptr) facts.push_back({FACT_REALNAME, realname});
  facts.push_back({FACT_DIRECTORY, home});
  if (shell != nullptr) facts.push_back({FACT_SHELL, shell});
  return response2(0, facts);
}

// Each check starts with this, so it can count on 13 rows with logins at 0, whatever an earlier
// check changed.
void make_accounts(Database& db) {
  db.exec("DROP TABLE IF EXISTS users");
  db.exec(
      "CREATE TABLE users (name VARCHAR(64) NOT NULL PRIMARY KEY, domain VARCHAR(64), "
      "password VARCHAR(200), uid INTEGER, gid INTEGER, home VARCHAR(200), realname "
      "VARCHAR(100), shell VARCHAR(100), logins INTEGER NOT NULL DEFAULT 0)");
  // Two layers of quoting meet here. C++ turns each doubled backslash into one byte, and SQL turns
  // each doubled quote into one quote, so the table holds o'neil, back\slash and tail\. Most of
  // the later rows each serve one rule: a null or empty password, a null home or uid, null
  // optional columns, a hashed password. ann and bob share a domain so that one query can find two
  // rows.
  db.exec(
      "INSERT INTO users (name, domain, password, uid, gid, home, realname, shell) VALUES "
      "('joe', 'example.org', 's3cret', 1000, 100, '/home/joe', 'Joe Bloggs', '/bin/sh'), "
      "('o''neil', 'example.org', 'it''s', 1001, 100, '/home/oneil', 'Pat O''Neil', '/bin/sh'), "
      "('back\\slash', 'example.org', 'pw\\2', 1002, 100, '/home/b\\s', 'B', '/bin/sh'), "
      "('tail\\', 'example.org', 'pw3', 1003, 100, '/home/tail', 'T', '/bin/sh'), "
      "('j\xc3\xb6rg', 'example.org', 'gr\xc3\xbc\xc3\x9f', 1004, 100, '/home/j\xc3\xb6rg', "
      "'J\xc3\xb6rg', '/bin/sh'), "
      "('nopass', 'example.org', NULL, 1005, 100, '/home/nopass', 'N', '/bin/sh'), "
      "('empty', 'example.org', '', 1006, 100, '/home/empty', 'E', '/bin/sh'), "
      "('nohome', 'example.org', 'pw', 1007, 100, NULL, 'H', '/bin/sh'), "
      "('nouid', 'example.org', 'pw', NULL, 100, '/home/nouid', 'U', '/bin/sh'), "
      "('bare', 'example.org', 'pw', 1008, 100, '/home/bare', NULL, NULL), "
      "('hashed', 'example.org', '" +
      std::string(kHash) +
      "', 1009, 100, '/home/hashed', 'H', '/bin/sh'), "
      "('ann', 'multi.example', 'pw', 2001, 200, '/home/ann', 'Ann', '/bin/sh'), "
      "('bob', 'multi.example', 'pw', 2002, 200, '/home/bob', 'Bob', '/bin/sh')");
}

void check_accounts(Database& db) {
  make_accounts(db);
  const std::string joe = success("joe", "1000", "100", "/home/joe", "Joe Bloggs", "/bin/sh");
  // An empty password counts as none presented, so "empty stored and presented" gets the
  // no-credential answer and not a match of two empty strings. The account with a NUL is built
  // with its length, 5; without it the string would end at "joe" and the login would succeed. The
  // doubled backslash must fail, since it would match only if the value were unescaped once on its
  // way to the database.
  expect_cases(
      db,
      {
          {"right password", login("joe", "s3cret"), joe},
          {"wrong password", login("joe", "s3creT"), status(ERR_PERMANENT)},
          {"unknown account", login("nobody", "s3cret"), status(ERR_PERMANENT)},
          {"no account", {{CRED_PASSWORD, "s3cret"}}, status(ERR_PERMANENT)},
          {"no password", {{CRED_ACCOUNT, "joe"}}, status(ERR_NO_CREDENTIAL)},
          {"quote", login("o'neil", "it's"),
           success("o'neil", "1001", "100", "/home/oneil", "Pat O'Neil", "/bin/sh")},
          {"backslash", login("back\\slash", "pw\\2"),
           success("back\\slash", "1002", "100", "/home/b\\s", "B", "/bin/sh")},
          {"backslash doubled as hand quoting would", login("back\\\\slash", "pw\\2"),
           status(ERR_PERMANENT)},
          {"backslash at the end", login("tail\\", "pw3"),
           success("tail\\", "1003", "100", "/home/tail", "T", "/bin/sh")},
          {"non-ASCII", login("j\xc3\xb6rg", "gr\xc3\xbc\xc3\x9f"),
           success("j\xc3\xb6rg", "1004", "100", "/home/j\xc3\xb6rg", "J\xc3\xb6rg", "/bin/sh")},
          {"injection", login("x' OR '1'='1", "s3cret"), status(ERR_PERMANENT)},
          {"injection with a comment", login("joe' -- ", "s3cret"), status(ERR_PERMANENT)},
          {"injection through a backslash", login("x\\' OR 1=1 -- ", "s3cret"),
           status(ERR_PERMANENT)},
          {"NUL in the account", login(std::string("joe\0x", 5), "s3cret"), status(ERR_PERMANENT)},
          {"null stored password", login("nopass", "x"), status(ERR_PERMANENT)},
          {"empty stored password", login("empty", "x"), status(ERR_PERMANENT)},
          {"empty stored and presented", login("empty", ""), status(ERR_NO_CREDENTIAL)},
      });
  // make_accounts inserted 13 rows, and the hostile names above must have neither added nor
  // removed one.
  EXPECT_EQ("13", db.scalar("SELECT COUNT(*) FROM users")) << "the injections changed nothing";
}

// The logins here present the right password, so a refusal can only come from the columns. A row
// that cannot be used is a configuration error, not a wrong credential.
void check_columns(Database& db) {
  make_accounts(db);
  const std::string q = db.var("QUERY");
  // The literals take the places of uid and gid, to feed the number parsing with text that an
  // INTEGER column could not hold.
  const std::string ids =
      "SELECT password, name, '-1', '12abc', home FROM users WHERE name = $account";
  expect_cases(db, {{"null in an optional column leaves its fact out", login("bare", "pw"),
                     success("bare", "1008", "100", "/home/bare", nullptr, nullptr)},
                    {"null home", login("nohome", "pw"), status(ERR_CONFIG)},
                    {"null user id", login("nouid", "pw"), status(ERR_CONFIG)}});
  // The template given here replaces the standard one, because ask does not override what the
  // caller sets. With two columns fewer, realname and shell give no facts and the login still
  // succeeds.
  expect_cases(db,
               {{"five columns: the others read as null", login("joe", "s3cret"),
                 success("joe", "1000", "100", "/home/joe", nullptr, nullptr)}},
               {{q, "SELECT password, name, uid, gid, home FROM users WHERE name = $account"}});
  // The password is there and matches, so what fails is the missing name.
  expect_cases(db, {{"one column: no user name", login("joe", "s3cret"), status(ERR_CONFIG)}},
               {{q, "SELECT password FROM users WHERE name = $account"}});
  // "-1" wraps round to the largest unsigned 64-bit number, 18446744073709551615, and "12abc" is
  // read up to the first letter, giving 12.
  expect_cases(db,
               {{"ids read as strtol reads them", login("joe", "s3cret"),
                 success("joe", "18446744073709551615", "12", "/home/joe", nullptr, nullptr)}},
               {{q, ids}});
  // "none" has no digits to read and gives 0; the space before the 7 is skipped.
  expect_cases(db,
               {{"an id without digits is 0", login("joe", "s3cret"),
                 success("joe", "0", "7", "/home/joe", nullptr, nullptr)}},
               {{q, "SELECT password, name, 'none', ' 7', home FROM users WHERE name = $account"}});
  // The facts come out in a fixed order that differs from the order of the columns: the domain is
  // column 9 but its fact follows the system directory, which is column 11. The thirteenth column
  // must leave no trace.
  expect_cases(
      db,
      {{"all twelve columns", login("joe", "s3cret"),
        response2(0, {{FACT_USERNAME, "joe"},
                      {FACT_USERID, "1000"},
                      {FACT_GROUPID, "100"},
                      {FACT_REALNAME, "Joe Bloggs"},
                      {FACT_DIRECTORY, "/home/joe"},
                      {FACT_SHELL, "/bin/sh"},
                      {FACT_GROUPNAME, "staff"},
                      {FACT_SYS_USERNAME, "vmail"},
                      {FACT_SYS_DIRECTORY, "/var/vmail"},
                      {FACT_DOMAIN, "example.org"},
                      {FACT_MAILBOX, "Maildir/"}})}},
      {{q,
        "SELECT password, name, uid, gid, home, realname, shell, 'staff', domain, 'vmail', "
        "'/var/vmail', 'Maildir/', 'thirteenth' FROM users WHERE name = $account"}});
  // Descending order puts bob before ann. Both have the password "pw", so either row would let the
  // login in, and the facts show which one was used. The account "x" plays no part because the
  // template names just $domain.
  expect_cases(db,
               {{"several rows: the first counts",
                 {{CRED_ACCOUNT, "x"}, {CRED_DOMAIN, "multi.example"}, {CRED_PASSWORD, "pw"}},
                 success("bob", "2002", "200", "/home/bob", nullptr, nullptr)}},
               {{q,
                 "SELECT password, name, uid, gid, home FROM users WHERE domain = $domain ORDER "
                 "BY name DESC"}});
}

void check_post_query(Database& db) {
  make_accounts(db);
  // Two effects for two questions: logins counts how often the statement ran, and realname shows
  // whether a response was built before or after the change.
  const Env post = {{db.var("POSTQUERY"),
                     "UPDATE users SET logins = logins + 1, realname = 'seen' WHERE name = "
                     "$account"}};
  const std::string joe = success("joe", "1000", "100", "/home/joe", "Joe Bloggs", "/bin/sh");
  // The facts come from the row as the query found it, before the post-query changed it.
  expect_cases(db,
               {{"first", login("joe", "s3cret"), joe},
                {"wrong password runs no post-query", login("joe", "x"), status(ERR_PERMANENT)},
                {"second", login("joe", "s3cret"),
                 success("joe", "1000", "100", "/home/joe", "seen", "/bin/sh")}},
               post);
  // Three logins were made, but the one with the wrong password must not count.
  EXPECT_EQ("2", db.scalar("SELECT logins FROM users WHERE name = 'joe'"));
  EXPECT_EQ("seen", db.scalar("SELECT realname FROM users WHERE name = 'joe'"));
  // Another account's row is unchanged, so $account was filled in for the post-query as well.
  EXPECT_EQ("0", db.scalar("SELECT logins FROM users WHERE name = 'o''neil'"));
  // Without the variable, no second statement runs.
  expect_cases(db, {{"no post-query", login("joe", "s3cret"),
                     success("joe", "1000", "100", "/home/joe", "seen", "/bin/sh")}});
  EXPECT_EQ("2", db.scalar("SELECT logins FROM users WHERE name = 'joe'"));
  // The password is right and the row is found, yet the login fails: a post-query that cannot run
  // turns success into a configuration error.
  expect_cases(db, {{"refused post-query", login("joe", "s3cret"), status(ERR_CONFIG)}},
               {{db.var("POSTQUERY"), "UPDATE nosuchtable SET x = 1"}});
}

void check_methods(Database& db) {
  make_accounts(db);
  const std::string hashed = success("hashed", "1009", "100", "/home/hashed", "H", "/bin/sh");
  const Env crypt = {{db.var("PWCMP"), "crypt"}};
  // Presenting the stored hash must fail, or anyone who had read the table could log in with it.
  // joe's stored value is plain text, and it must not fall back to a plain comparison even though
  // the same text is presented.
  expect_cases(
      db,
      {{"crypt: right", login("hashed", "s3cret"), hashed},
       {"crypt: wrong", login("hashed", "s3creT"), status(ERR_PERMANENT)},
       {"crypt: the hash itself as password", login("hashed", kHash), status(ERR_PERMANENT)},
       {"crypt: a stored value that is no hash", login("joe", "s3cret"), status(ERR_PERMANENT)}},
      crypt);
  // The same login that crypt refused succeeds here, so the setting alone decides how the stored
  // value is read.
  expect_cases(db, {{"plain: the hash is the password", login("hashed", kHash), hashed}},
               {{db.var("PWCMP"), "plain"}});
  // Holds the file to which the comparison program's input is written, so it has to outlive the
  // runs below.
  TempDir dir;
  // A path as the method names a program to run. Its answer is scripted: "0" accepts and "1"
  // refuses.
  const Env program = {{db.var("PWCMP"), test_bin("fake-pwcmp")},
                       {"AXO_FAKE_PWCMP_ANSWER", "0"},
                       {"AXO_FAKE_PWCMP_INPUT", dir / "input"}};
  expect_cases(db,
               {{"program: match", login("o'neil", "given"),
                 success("o'neil", "1001", "100", "/home/oneil", "Pat O'Neil", "/bin/sh")}},
               program);
  // The program gets the presented password, then the stored one, each ended by a NUL: 5 + 1 + 4 +
  // 1 = 11 bytes. The length is given because the literal contains NULs. "given" is not the
  // account's password, so the match above came from the program's answer alone.
  EXPECT_EQ(std::string("given\0it's\0", 11), read_file(dir / "input"));
  Env refuse = program;
  // Now the password is the right one, and the program's refusal still decides.
  refuse["AXO_FAKE_PWCMP_ANSWER"] = "1";
  expect_cases(db, {{"program: mismatch", login("joe", "s3cret"), status(ERR_PERMANENT)}}, refuse);

  // RFC 2195's example exchange: the plain method keys the digest with the stored password.
  db.exec(
      "INSERT INTO users (name, domain, password, uid, gid, home) VALUES "
      "('tim', 'example.org', 'tanstaaftanstaaf', 5, 6, '/h')");
  // The response is the digest as 16 raw bytes, not as hexadecimal text.
  const auto cram = [](const std::string& account, const std::string& digest) {
    return Items{{CRED_ACCOUNT, account},
                 {CRED_CHALLENGE, "<1896.697170952@postoffice.reston.mci.net>"},
                 {CRED_RESPONSE, digest},
                 {CRED_RESPONSE_TYPE, "CRAM-MD5"}};
  };
  const std::string digest = bytes({0xb9, 0x13, 0xa6, 0x02, 0xc7, 0xed, 0xa7, 0xa4, 0x95, 0xb4,
                                    0xe6, 0xe7, 0x33, 0x4d, 0x38, 0x90});
  std::string wrong = digest;
  // Flips the lowest bit of the last byte, 0x90 to 0x91: the smallest difference a comparison has
  // to notice.
  wrong[15] ^= 1;
  // The method needs the stored password as its key. Without one there is nothing to compute, so
  // the answer is that no credential can be used, not that the digest is wrong.
  expect_cases(
      db,
      {{"CRAM-MD5: right", cram("tim", digest), success("tim", "5", "6", "/h", nullptr, nullptr)},
       {"CRAM-MD5: wrong", cram("tim", wrong), status(ERR_PERMANENT)},
       {"CRAM-MD5: no stored password", cram("nopass", digest), status(ERR_NO_CREDENTIAL)}});
  // A one-way hash cannot serve as the key either, so it gets the same answer as a missing
  // password.
  expect_cases(db, {{"CRAM-MD5: a hash stored", cram("hashed", digest), status(ERR_NO_CREDENTIAL)}},
               crypt);
}

// In this mode the account alone decides: a wrong, absent or null password makes no difference.
// The rules on the row itself still hold, as the null home shows.
void check_lookup_mode(Database& db) {
  make_accounts(db);
  const Env lookup = {{"AXO_LOOKUP_SECRET", ""}};
  expect_cases(db,
               {{"found without a password",
                 {{CRED_ACCOUNT, "joe"}},
                 success("joe", "1000", "100", "/home/joe", "Joe Bloggs", "/bin/sh")},
                {"password not examined", login("o'neil", "wrong"),
                 success("o'neil", "1001", "100", "/home/oneil", "Pat O'Neil", "/bin/sh")},
                {"no stored password needed",
                 {{CRED_ACCOUNT, "nopass"}},
                 success("nopass", "1005", "100", "/home/nopass", "N", "/bin/sh")},
                {"unknown", {{CRED_ACCOUNT, "nobody"}}, status(ERR_PERMANENT)},
                {"null home still refused", {{CRED_ACCOUNT, "nohome"}}, status(ERR_CONFIG)}},
               lookup);
  // A lookup counts as a success for the post-query too. ann starts at 0 logins, so a single run
  // leaves 1.
  Env post = lookup;
  post[db.var("POSTQUERY")] = "UPDATE users SET logins = logins + 1 WHERE name = $account";
  expect_cases(db,
               {{"post-query after a lookup",
                 {{CRED_ACCOUNT, "ann"}},
                 success("ann", "2001", "200", "/home/ann", "Ann", "/bin/sh")}},
               post);
  EXPECT_EQ("1", db.scalar("SELECT logins FROM users WHERE name = 'ann'"));
}

void check_refused(Database& db) {
  make_accounts(db);
  // One statement fails to parse, one names an unknown column and one an unknown table. The
  // account and password are right, so the statement is the sole reason for the refusal.
  const char* const statements[] = {
      "SELEKT password FROM users WHERE name = $account",
      "SELECT nosuchcolumn FROM users WHERE name = $account",
      "SELECT password, name, uid, gid, home FROM nosuchtable WHERE name = $account",
  };
  for (const char* statement : statements) {
    const Outcome o = ask(db, login("joe", "s3cret"), {{db.var("QUERY"), statement}});
    EXPECT_EQ(status(ERR_CONFIG), o.out) << db.name() << ": " << statement;
    EXPECT_EQ(ERR_CONFIG, o.status) << db.name() << ": " << statement;
  }
}

// The steps build on each other: a connection is opened while the server runs, the server is
// stopped, one request meets the open connection and later ones need a new one, then the server
// goes on. The login counters read at the end tell which requests took effect.
void check_hung_server(Database& db, const std::function<bool(int)>& signal) {
  make_accounts(db);
  TempDir run_dir;
  const std::string sock = run_dir / "module.sock";
  Env env = db.env();
  // Plain assignment here, unlike in ask, replaces whatever the database's own settings hold under
  // these names.
  env[db.var("QUERY")] = kQuery;
  env[db.var("POSTQUERY")] = "UPDATE users SET logins = logins + 1 WHERE name = $account";
  env["AXO_SQL_TIMEOUT"] = "2";
  env["PATH"] = "/usr/bin:/bin";
  // The "-local" program stays running and answers on a socket. One process therefore serves all
  // the requests below and keeps its connection between them, which the command mode of ask cannot
  // show.
  Server module({bin(db.module() + "-local"), sock}, env);
  ASSERT_TRUE(module.started()) << module.errors();
  const std::string joe = success("joe", "1000", "100", "/home/joe", "Joe Bloggs", "/bin/sh");
  const std::string ask_joe = request2(login("joe", "s3cret"));
  // Has to come before the stop: it leaves an open connection for the next request to hang on, and
  // brings joe's logins to 1.
  EXPECT_EQ(joe, local_exchange(sock, ask_joe));

  ASSERT_TRUE(signal(SIGSTOP));
  // Whatever fails below, the server runs again, so that it can be stopped.
  struct Resume {
    const std::function<bool(int)>& signal;
    // Runs on each way out, including an early return from a failed assertion. On the normal path
    // it is the second SIGCONT, which a running process ignores.
    ~Resume() { (void)signal(SIGCONT); }
  } resume{signal};
  // A steady clock, so that a change of the system time cannot distort the measured wait.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(status(ERR_IO), local_exchange(sock, ask_joe)) << "a statement on the open connection";
  const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
  // The limits are loose on purpose around the 2 seconds set above: 1.5 proves that there was a
  // wait, and 10 leaves room for a slow machine.
  EXPECT_GE(waited.count(), 1.5) << "the database was waited for";
  EXPECT_LT(waited.count(), 10.0) << "for about AXO_SQL_TIMEOUT, not for ever";

  // A client that leaves without its answer; the next request is served after its own.
  const int gone = local_connect(sock);
  ASSERT_GE(gone, 0);
  // Another account than joe's, so that its own counter shows whether the abandoned request ever
  // reached the database.
  const std::string ask_oneil = request2(login("o'neil", "it's"));
  // MSG_NOSIGNAL turns a broken connection into an error from send, where SIGPIPE would end the
  // whole test program.
  EXPECT_EQ(static_cast<ssize_t>(ask_oneil.size()),
            send(gone, ask_oneil.data(), ask_oneil.size(), MSG_NOSIGNAL));
  close(gone);
  // The connection was dropped after the time-out, so this request has to open one, and that
  // attempt must end in time as well.
  EXPECT_EQ(status(ERR_IO), local_exchange(sock, ask_joe)) << "a new connection to a hung server";

  ASSERT_TRUE(signal(SIGCONT));
  // No late answer of the hung connection is taken for a later request's.
  EXPECT_EQ(success("ann", "2001", "200", "/home/ann", "Ann", "/bin/sh"),
            local_exchange(sock, request2(login("ann", "pw"))));
  EXPECT_EQ(joe, local_exchange(sock, ask_joe));
  // One login before the stop and one after it. The two that timed out must not have been carried
  // out late.
  EXPECT_EQ("2", db.scalar("SELECT logins FROM users WHERE name = 'joe'"));
  EXPECT_EQ("1", db.scalar("SELECT logins FROM users WHERE name = 'ann'"));
  // The client that left sent a valid login, yet it must have changed nothing.
  EXPECT_EQ("0", db.scalar("SELECT logins FROM users WHERE name = 'o''neil'"));
  EXPECT_TRUE(module.running());
  EXPECT_EQ(0, module.terminate());
  // Read after the module has ended. The 2 in the message is the AXO_SQL_TIMEOUT set above.
  EXPECT_NE(std::string::npos, module.errors().find("the database did not answer within 2 seconds"))
      << module.errors();
}

// Adds the faults common to all back-ends to those the caller passes, and runs each with settings
// that are otherwise complete, so that a failure has one cause.
void check_config_errors(Database& db, const std::map<std::string, Env>& bad) {
  make_accounts(db);
  std::map<std::string, Env> cases = bad;
  cases["query template unset"] = {{db.var("QUERY"), ""}};
  cases["brace never closed"] = {{db.var("QUERY"), "SELECT ${account"}};
  cases["post-query brace never closed"] = {{db.var("POSTQUERY"), "UPDATE ${x"}};
  // Zero, a negative number, a unit, a fraction, a value just over an hour, and one too large for
  // 64 bits, which must not wrap round to something acceptable.
  for (const char* timeout : {"0", "-1", "2s", "1.5", "3601", "99999999999999999999"})
    cases[std::string("AXO_SQL_TIMEOUT=") + timeout] = {{"AXO_SQL_TIMEOUT", timeout}};
  for (const auto& [name, env] : cases) {
    Env e = env;
    // An empty value stands for an unset variable here.
    std::vector<std::string> unset;
    // Erasing from a map invalidates the iterator, so the loop goes on from the one erase returns
    // and steps forward itself only when it kept the entry.
    for (auto it = e.begin(); it != e.end();) {
      if (it->second.empty()) {
        unset.push_back(it->first);
        it = e.erase(it);
      } else {
        ++it;
      }
    }
    // The defaults fill the gaps, and that puts back a variable the case wanted gone: with the
    // query template emptied, the standard query returns two lines down. Removing the unset names
    // has to come after both, or the case would run with a valid template.
    for (const auto& [k, v] : db.env()) e.emplace(k, v);
    e.emplace(db.var("QUERY"), kQuery);
    for (const std::string& u : unset) e.erase(u);
    unset.insert(unset.end(), {"AXO_LOOKUP_SECRET", db.var("PWCMP")});
    // Named as unset only when the case does not set them, as in ask.
    if (e.count("AXO_SQL_TIMEOUT") == 0) unset.push_back("AXO_SQL_TIMEOUT");
    if (e.count(db.var("POSTQUERY")) == 0) unset.push_back(db.var("POSTQUERY"));
    // Calls run directly because ask would supply the standard query again and hide the missing
    // template.
    const Outcome o = run(Command{.argv = {bin(db.module())},
                                  .input = request2(login("joe", "s3cret")),
                                  .set = e,
                                  .unset = unset});
    EXPECT_EQ(ERR_CONFIG, o.status) << db.name() << ": " << name;
    // Counting newlines checks for a single complete line: neither silence nor a second message
    // passes.
    EXPECT_EQ(1, std::count(o.err.begin(), o.err.end(), '\n')) << db.name() << ": " << name << "\n"
                                                               << o.err;
    // Position 0 means that the line starts with the module's name, such as "axo-sqlite: ".
    EXPECT_EQ(0u, o.err.find(db.module() + ": ")) << db.name() << ": " << name << "\n" << o.err;
  }
}

}  // namespace axo::test::sql
