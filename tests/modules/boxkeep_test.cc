// axo-boxkeep end to end: a qmail installation and a virtual domain's password database (made by
// tinycdb's cdb tool), the module run as a program in each of its flavours.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "axo/protocol.h"
#include "tests/module/server_harness.h"
#include "tests/qmail/qmail_fixture.h"
#include "tests/support/cdbtool.h"
#include "tests/support/testkit.h"
#include "tests/support/wire.h"

namespace {

using namespace std::string_literals;
using axo::test::bin;
using axo::test::Command;
using axo::test::Items;
using axo::test::Outcome;
using axo::test::run;

// The hash of `password` made by an independent tool.
std::string hash_by(const std::vector<std::string>& argv, const std::string& input = "") {
  // Some tools read the password from standard input, others take it as an argument. Only the
  // first line of output is kept, because a trailing newline would become part of the stored hash.
  const Outcome o = run(Command{.argv = argv, .input = input});
  EXPECT_EQ(0, o.status) << argv[0] << ": " << o.err;
  return o.out.substr(0, o.out.find('\n'));
}

// The literal is split after some NULs because "\0" followed by a digit would be read as one
// longer octal escape. The s suffix keeps the embedded NULs, which a plain C string would end at.
const std::string kNumbers =
    "-\0-\0"
    "0\0"
    "0\0"
    "100\0-\0"s;

// A format-2 record: flags, password, mailbox, no forwards, no info, the numbers.
std::string record(const std::string& password, const std::string& mailbox, bool enabled = true) {
  // The flags are pairs of a tag byte and a value, ended by a NUL: 0x0a tells whether a mailbox
  // follows, 0x08 whether the account is enabled. So record("$0$pw", "./bob/") begins 02 0a 01 08
  // 01 00, followed by "$0$pw", NUL, "./bob/" and three NULs before the numbers.
  return "\x02\x0a"s + (mailbox.empty() ? '\0' : '\1') + "\x08"s + (enabled ? '\1' : '\0') + '\0' +
         password + '\0' + mailbox + '\0' + '\0' + '\0' + kNumbers;
}

class Boxkeep : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.control("me", "mx.test\n");
    root_.control("locals", "mx.test\n");
    root_.control("virtualdomains", "v.test:vhost\ne.test:vempty\n");
    home_ = root_.home("vhost");
    // In qmail's users database a key without a final NUL is a prefix match and one with it an
    // exact match: "!vhost-" covers vhost-plain, "!vhost\0" only vhost itself. home_ has to be set
    // before this, as the records contain it.
    root_.users({{"!vhost-", axo::test::user_record("vhost", "1500", "1600", home_, "-")},
                 {"!vhost\0"s, axo::test::user_record("vhost", "1500", "1600", home_)},
                 {"!vempty-",
                  axo::test::user_record("vempty", "1501", "1601", root_.home("vempty"), "-")}});
  }

  // Can be called again within a test to put a new set of records in place of the old one.
  void database(const axo::test::CdbRecords& records) { axo::test::make_cdb(db(), records); }
  std::string db() const { return home_ + "/passwd.cdb"; }

  Outcome ask(const Items& credentials, std::map<std::string, std::string> env = {},
              const std::string& program = "axo-boxkeep") {
    // emplace keeps a QMAIL_ROOT that the caller passed in env. Names such as DEBUG can be in both
    // lists below, and the tests that set them need the value in env to win over the unset.
    env.emplace("QMAIL_ROOT", root_.path());
    return run(
        Command{.argv = {bin(program)},
                .input = axo::test::request2(credentials),
                .set = env,
                .unset = {"AXO_LOOKUP_SECRET", "DEBUG", "BOXKEEP_PWFILE", "BOXKEEP_DEFAULT",
                          "BOXKEEP_LOCK_DISABLED", "BOXKEEP_AUTOCONVERT", "AXO_QMAIL_MISSINGDOMAIN",
                          "AXO_QMAIL_MISSINGUSER", "AXO_QMAIL_ASSUME_LOCAL"}});
  }

  // The facts of a successful answer for virtual user `name` whose mailbox path is `mailbox`.
  Items facts(const std::string& name, const std::string& mailbox) const {
    // The ids and the system user are those of the domain's owner, as virtual users have none of
    // their own. The order matters, because the tests compare whole responses byte for byte.
    return {{FACT_USERNAME, name},     {FACT_USERID, "1500"},        {FACT_GROUPID, "1600"},
            {FACT_DIRECTORY, mailbox}, {FACT_SYS_USERNAME, "vhost"}, {FACT_SYS_DIRECTORY, home_},
            {FACT_DOMAIN, "v.test"},   {FACT_MAILBOX, mailbox}};
  }
  // The scope is 0 when the module is responsible for the domain but refuses the login, as for a
  // wrong password or an absent user. It is 1 when the address is not the module's to judge:
  // another domain, the owner's own address, or an owner without a database.
  static std::string refused(int scope) {
    return axo::test::response2(ERR_PERMANENT, {{FACT_OUTOFSCOPE, std::to_string(scope)}});
  }

  axo::test::QmailRoot root_;
  std::string home_;
};

TEST_F(Boxkeep, EveryStoredPasswordForm) {
  // Nine characters including a blank. Traditional DES crypt uses only the first eight, so the
  // wrong passwords below have to differ within those to be refused for every form.
  const std::string pw = "s3cret pw";
  database({
      {"plain", record("$0$" + pw, "./plain/")},
      {"md5", record(hash_by({"openssl", "passwd", "-1", pw}), "./md5/")},
      {"sha512", record(hash_by({"mkpasswd", "-m", "sha-512", pw}), "./sha512/")},
      {"yescrypt", record(hash_by({"mkpasswd", "-m", "yescrypt", pw}), "")},
      {"des", record(hash_by({"mkpasswd", "-m", "descrypt", pw}), "/abs/des/")},
      {"argon2id", record(hash_by({"argon2", "saltsalt", "-id", "-e", "-m", "10"}, pw), "a/")},
      {"argon2i", record(hash_by({"argon2", "saltsalt", "-i", "-e", "-m", "10"}, pw), "b/")},
      {"format1", "\x01$0$" + pw + "\0./f1/\0\0\0"s + kNumbers},
      {"text", ":$0$" + pw + ":./text/"},
      {"short", record("ab", "./short/")},
      {"unknown", record("$9$whatever", "./x/")},
      {"bad", "\x07junk"},
  });
  // The expected paths show how a stored mailbox is resolved: "./plain/" and "a/" are taken
  // relative to the owner's home, "/abs/des/" stays as it is, and an empty mailbox stands for the
  // home itself.
  const struct {
    const char* account;
    std::string mailbox;
  } good[] = {
      {"plain", home_ + "/plain/"}, {"MD5", home_ + "/md5/"},    {"sha512", home_ + "/sha512/"},
      {"yescrypt", home_},          {"des", "/abs/des/"},        {"argon2id", home_ + "/a/"},
      {"argon2i", home_ + "/b/"},   {"format1", home_ + "/f1/"}, {"text", home_ + "/text/"},
  };
  for (const auto& c : good) {
    std::string name = c.account;
    // The account "MD5" is sent in capitals but found under the key "md5", and the answer carries
    // the lower-case name.
    for (char& ch : name) ch = static_cast<char>(tolower(ch));
    const Items right = {{CRED_ACCOUNT, c.account}, {CRED_DOMAIN, "v.test"}, {CRED_PASSWORD, pw}};
    Outcome o = ask(right);
    EXPECT_EQ(0, o.status) << c.account << o.err;
    EXPECT_EQ(axo::test::response2(0, facts(name, c.mailbox)), o.out) << c.account;
    // One extra character in front shifts the whole password, so even DES, which sees "xs3cret ",
    // must refuse it.
    o = ask({{CRED_ACCOUNT, c.account}, {CRED_DOMAIN, "v.test"}, {CRED_PASSWORD, "x" + pw}});
    EXPECT_EQ(refused(0), o.out) << c.account << " wrong";
    // The first five characters, "s3cre", catch a comparison that stops at the end of the shorter
    // string.
    o = ask({{CRED_ACCOUNT, c.account}, {CRED_DOMAIN, "v.test"}, {CRED_PASSWORD, pw.substr(0, 5)}});
    EXPECT_EQ(refused(0), o.out) << c.account << " prefix";
  }
  // In the first two cases the password sent equals the stored string exactly, so they would
  // succeed if an unrecognised form were compared as plain text. The trace field holds only what
  // follows the first trace line, which is the same for every case but for the domain.
  const struct {
    const char* name;
    Items credentials;
    std::string want;
    std::string trace;
  } cases[] = {
      {"too short",
       {{CRED_ACCOUNT, "short"}, {CRED_DOMAIN, "v.test"}, {CRED_PASSWORD, "ab"}},
       refused(0),
       "axo_module_authenticate(124): Encoded password is too short\n"},
      {"scheme crypt does not know",
       {{CRED_ACCOUNT, "unknown"}, {CRED_DOMAIN, "v.test"}, {CRED_PASSWORD, "$9$whatever"}},
       refused(0),
       "axo_module_authenticate(150): authentication denied\n"},
      {"invalid record",
       {{CRED_ACCOUNT, "bad"}, {CRED_DOMAIN, "v.test"}, {CRED_PASSWORD, pw}},
       axo::test::response2(ERR_IO, {}),
       "axo_module_lookup(103): Could not import virtual password data\n"},
      {"absent user",
       {{CRED_ACCOUNT, "nobody"}, {CRED_DOMAIN, "v.test"}, {CRED_PASSWORD, pw}},
       refused(0),
       "lookup_virtuser(107): cdb_get failed\n"},
      {"no password",
       {{CRED_ACCOUNT, "plain"}, {CRED_DOMAIN, "v.test"}},
       axo::test::response2(ERR_NO_CREDENTIAL, {}),
       ""},
      {"password starting with NUL",
       {{CRED_ACCOUNT, "plain"}, {CRED_DOMAIN, "v.test"}, {CRED_PASSWORD, "\0"s + pw}},
       axo::test::response2(ERR_NO_CREDENTIAL, {}),
       ""},
      {"owner's own address",
       {{CRED_ACCOUNT, "vhost"}, {CRED_DOMAIN, "mx.test"}, {CRED_PASSWORD, pw}},
       refused(1),
       ""},
      {"domain not delivered here",
       {{CRED_ACCOUNT, "plain"}, {CRED_DOMAIN, "elsewhere.test"}, {CRED_PASSWORD, pw}},
       refused(1),
       ""},
      {"owner without a database",
       {{CRED_ACCOUNT, "plain"}, {CRED_DOMAIN, "e.test"}, {CRED_PASSWORD, pw}},
       refused(1),
       ""},
  };
  for (const auto& c : cases) {
    const Outcome o = ask(c.credentials, {{"DEBUG", ""}});
    EXPECT_EQ(c.want, o.out) << c.name;
    // Relies on the domain being the second credential in each case above.
    const std::string domain = c.credentials[1].second;
    // The function names and numbers in parentheses are part of the expected text, so a change to
    // the module's trace positions has to be carried over here.
    EXPECT_EQ("lookup_virtuser(71): axo domain = '" + domain + "'\n" + c.trace, o.err) << c.name;
  }
  // Without DEBUG nothing is written.
  EXPECT_EQ("", ask({{CRED_ACCOUNT, "nobody"}, {CRED_DOMAIN, "v.test"}, {CRED_PASSWORD, pw}}).err);
}

// The domain holds a real newline followed by text that looks like a trace line. Written as \n,
// with the backslash doubled, it stays within one line and cannot pass for a second message.
TEST_F(Boxkeep, TraceEscapesTheRequestsDomain) {
  const Outcome o =
      ask({{CRED_ACCOUNT, "bob"}, {CRED_DOMAIN, "x\nlookup_virtuser(1): \\"}}, {{"DEBUG", "1"}});
  // No password is sent, yet the answer is "out of scope" and not a missing credential: the domain
  // is judged first.
  EXPECT_EQ(refused(1), o.out);
  EXPECT_EQ("lookup_virtuser(71): axo domain = 'x\\nlookup_virtuser(1): \\\\'\n", o.err);
}

TEST_F(Boxkeep, ChallengeResponseAgainstPlainRecords) {
  database({{"bob", record("$0$tanstaaftanstaaf", "./bob/")},
            {"empty", record("$0$", "./empty/")},
            {"hashed", record(hash_by({"openssl", "passwd", "-1", "tanstaaftanstaaf"}), "")}});
  // The example exchange of the CRAM-MD5 definition.
  const std::string challenge = "<1896.697170952@postoffice.reston.mci.net>";
  // The digest as 16 raw bytes, not in the hexadecimal form that CRAM-MD5 sends over the wire.
  const std::string response = "\xb9\x13\xa6\x02\xc7\xed\xa7\xa4\x95\xb4\xe6\xe7\x33\x4d\x38\x90"s;
  auto cram = [&](const std::string& account, const std::string& answer) {
    return ask({{CRED_ACCOUNT, account},
                {CRED_DOMAIN, "v.test"},
                {CRED_CHALLENGE, challenge},
                {CRED_RESPONSE, answer},
                {CRED_RESPONSE_TYPE, "CRAM-MD5"}})
        .out;
  };
  EXPECT_EQ(axo::test::response2(0, facts("bob", home_ + "/bob/")), cram("bob", response));
  std::string wrong = response;
  // Flips one bit of the fourth byte, 0x02 to 0x03, so a comparison of anything less than the full
  // digest up to there would show.
  wrong[3] ^= 1;
  EXPECT_EQ(refused(0), cram("bob", wrong));
  // The digest is keyed with the password itself, which a hash cannot give back. The module
  // therefore reports that it has no usable credential instead of a refusal, even though this
  // response is right for the password behind the hash.
  EXPECT_EQ(axo::test::response2(ERR_NO_CREDENTIAL, {}), cram("hashed", response));
  // An empty stored password never authenticates: not with a response keyed with the empty
  // string (HMAC-MD5 of the challenge under the empty key), not with any password.
  const std::string empty_key_response =
      "\xa0\x0b\x54\xb8\x24\xaf\xa1\x9e\xc2\xde\x0f\x73\xcb\x2a\x04\xc2"s;
  EXPECT_EQ(refused(0), cram("empty", empty_key_response));
  EXPECT_EQ(refused(0),
            ask({{CRED_ACCOUNT, "empty"}, {CRED_DOMAIN, "v.test"}, {CRED_PASSWORD, "x"}}).out);
}

TEST_F(Boxkeep, DisabledMailboxes) {
  // The flags of "old" end right after the mailbox pair (02 0a 01 00), without the 0x08 pair that
  // record() writes.
  database({{"off", record("$0$pw", "./off/", false)},
            {"old", "\x02\x0a\x01\x00$0$pw\0./old/\0\0\0"s + kNumbers}});  // no enabled flag
  const Items off = {{CRED_ACCOUNT, "off"}, {CRED_DOMAIN, "v.test"}, {CRED_PASSWORD, "pw"}};
  const Items old = {{CRED_ACCOUNT, "old"}, {CRED_DOMAIN, "v.test"}, {CRED_PASSWORD, "pw"}};
  // The enabled flag is ignored by default: a disabled mailbox still logs in until
  // BOXKEEP_LOCK_DISABLED is set.
  EXPECT_EQ(0, ask(off).status);
  const Outcome locked = ask(off, {{"BOXKEEP_LOCK_DISABLED", ""}, {"DEBUG", ""}});
  EXPECT_EQ(refused(0), locked.out);
  EXPECT_EQ(
      "lookup_virtuser(71): axo domain = 'v.test'\n"
      "axo_module_authenticate(119): Mailbox is disabled\n",
      locked.err);
  // A record without the flag is enabled.
  EXPECT_EQ(0, ask(old, {{"BOXKEEP_LOCK_DISABLED", "1"}}).status);
}

TEST_F(Boxkeep, LookupModeAndTheDefaultRecord) {
  database({{"bob", record("$0$pw", "./bob/")}});
  const Items bob = {{CRED_ACCOUNT, "bob"}, {CRED_DOMAIN, "v.test"}};
  const Items ann = {{CRED_ACCOUNT, "Ann"}, {CRED_DOMAIN, "v.test"}};
  // With AXO_LOOKUP_SECRET in the environment the module answers for an account without being
  // given a password.
  const std::map<std::string, std::string> lookup = {{"AXO_LOOKUP_SECRET", ""}, {"DEBUG", ""}};
  EXPECT_EQ(axo::test::response2(0, facts("bob", home_ + "/bob/")), ask(bob, lookup).out);
  Outcome o = ask(ann, lookup);
  // The trace shows two searches: one for the user's own record, then one for the default record.
  // Only when both fail is the user refused.
  EXPECT_EQ(refused(0), o.out);
  EXPECT_EQ(
      "lookup_virtuser(71): axo domain = 'v.test'\nlookup_virtuser(107): cdb_get failed\n"
      "lookup_virtuser(117): cdb_get failed\n",
      o.err);
  // Both candidates are stored together, so the mailbox in the answer tells which was used: "+"
  // unless BOXKEEP_DEFAULT names another key.
  database({{"bob", record("$0$pw", "./bob/")},
            {"+", record("", "./catchall/")},
            {"*", record("", "./star/")}});
  // The default record stands for the requested user, who keeps their own name.
  EXPECT_EQ(axo::test::response2(0, facts("ann", home_ + "/catchall/")), ask(ann, lookup).out);
  auto star = lookup;
  star["BOXKEEP_DEFAULT"] = "*";
  EXPECT_EQ(axo::test::response2(0, facts("ann", home_ + "/star/")), ask(ann, star).out);
  // Outside lookup mode the default record is never used.
  EXPECT_EQ(refused(0),
            ask({{CRED_ACCOUNT, "ann"}, {CRED_DOMAIN, "v.test"}, {CRED_PASSWORD, ""}}).out);
  // Since "ann" has no record of her own, a success here could only come from the default record.
  EXPECT_EQ(refused(0),
            ask({{CRED_ACCOUNT, "ann"}, {CRED_DOMAIN, "v.test"}, {CRED_PASSWORD, "x"}}).out);
}

TEST_F(Boxkeep, DatabaseElsewhere) {
  const std::string elsewhere = root_ / "all.cdb";
  // Outside the owner's home, so that the first request below finds no database in the usual
  // place.
  axo::test::make_cdb(elsewhere, {{"bob", record("$0$pw", "./bob/")}});
  const Items bob = {{CRED_ACCOUNT, "bob"}, {CRED_DOMAIN, "v.test"}, {CRED_PASSWORD, "pw"}};
  EXPECT_EQ(refused(1), ask(bob).out);  // no database in the owner's home
  // Only the database is taken from elsewhere. The mailbox "./bob/" is still resolved against the
  // owner's home, not against the directory of the file.
  EXPECT_EQ(axo::test::response2(0, facts("bob", home_ + "/bob/")),
            ask(bob, {{"BOXKEEP_PWFILE", elsewhere}}).out);
  // The two databases give bob different mailboxes, so the answer shows that a relative
  // BOXKEEP_PWFILE is looked for in the owner's home.
  database({{"bob", record("$0$pw", "./home-bob/")}});
  EXPECT_EQ(axo::test::response2(0, facts("bob", home_ + "/home-bob/")),
            ask(bob, {{"BOXKEEP_PWFILE", "passwd.cdb"}}).out);
  // A database that cannot be read is a failure, not an unknown user.
  ASSERT_EQ(0, chmod(db().c_str(), 0));
  // Root reads a file whatever its mode, so this can be checked only under an ordinary user.
  if (geteuid() != 0) {
    EXPECT_EQ(axo::test::response2(ERR_IO, {}), ask(bob).out);
  }
  axo::test::write_file(db(), "not a cdb");
  EXPECT_EQ(axo::test::response2(ERR_IO, {}), ask(bob).out);
}

// A database that is not a regular file holds no request up: a FIFO (which nobody writes) or a
// directory is a failure to read, answered at once.
TEST_F(Boxkeep, DatabaseThatIsNotAFile) {
  const Items bob = {{CRED_ACCOUNT, "bob"}, {CRED_DOMAIN, "v.test"}, {CRED_PASSWORD, "pw"}};
  // Opening a FIFO for reading normally blocks until somebody opens it for writing, which nobody
  // does here.
  ASSERT_EQ(0, mkfifo(db().c_str(), 0644));
  const std::map<std::string, std::string> env = {{"QMAIL_ROOT", root_.path()}};
  // Bounded by timeout(1), so that a module that waits fails the test instead of hanging it.
  const Outcome o = run(Command{.argv = {"timeout", "10", bin("axo-boxkeep")},
                                .input = axo::test::request2(bob),
                                .set = env,
                                .unset = {"AXO_LOOKUP_SECRET", "BOXKEEP_PWFILE"}});
  // timeout exits with 124 when it has to stop the program, so the exact status also proves that
  // the module ended by itself.
  EXPECT_EQ(ERR_IO, o.status);
  EXPECT_EQ(axo::test::response2(ERR_IO, {}), o.out);
  unlink(db().c_str());
  ASSERT_EQ(0, mkdir(db().c_str(), 0755));
  EXPECT_EQ(axo::test::response2(ERR_IO, {}), ask(bob).out);
  rmdir(db().c_str());
  // The home is there but holds no database, which is "out of scope" and not a failure. The next
  // step removes the home too, and the answer has to change.
  EXPECT_EQ(refused(1), ask(bob).out);
  // A home that is not there is a failure, never "no database here".
  std::filesystem::remove_all(home_);
  EXPECT_EQ(axo::test::response2(ERR_IO, {}), ask(bob).out);
}

TEST_F(Boxkeep, AutoconvertRewritesOnceAndKeepsTheRest) {
  const std::string md5 = hash_by({"openssl", "passwd", "-1", "pw"});
  database({{"ann", record("$0$annpw", "./ann/")},
            {"bob", record(md5, "./bob/")},
            {"cy", record(md5, "./cy/")}});
  // An unusual mode, so that a replacement file created with default permissions would be noticed
  // below.
  ASSERT_EQ(0, chmod(db().c_str(), 0604));
  const Items bob = {{CRED_ACCOUNT, "Bob"}, {CRED_DOMAIN, "v.test"}, {CRED_PASSWORD, "pw"}};
  const std::map<std::string, std::string> convert = {{"BOXKEEP_AUTOCONVERT", ""}};
  // A wrong password converts nothing.
  EXPECT_EQ(
      refused(0),
      ask({{CRED_ACCOUNT, "bob"}, {CRED_DOMAIN, "v.test"}, {CRED_PASSWORD, "px"}}, convert).out);
  struct stat before;
  ASSERT_EQ(0, stat(db().c_str(), &before));
  EXPECT_EQ(axo::test::response2(0, facts("bob", home_ + "/bob/")), ask(bob, convert).out);
  struct stat after;
  ASSERT_EQ(0, stat(db().c_str(), &after));
  // A new inode number means that the database was replaced by another file and not overwritten,
  // so a process that has the old one open keeps a complete copy.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(0604u, after.st_mode & 07777);
  // Read back by the cdb tool: bob's record now holds the password in plain form, in order.
  const Outcome dump = run(Command{.argv = {"cdb", "-d", db()}});
  // The dump has one line per record, "+keylength,datalength:key->data", and an empty line at the
  // end. Comparing all of it proves that the other records, their order and bob's remaining fields
  // survived, and that the key stayed "bob" although "Bob" logged in.
  const std::string want_ann = record("$0$annpw", "./ann/");
  const std::string want_bob = record("$0$pw", "./bob/");
  const std::string want_cy = record(md5, "./cy/");
  EXPECT_EQ("+3," + std::to_string(want_ann.size()) + ":ann->" + want_ann + "\n+3," +
                std::to_string(want_bob.size()) + ":bob->" + want_bob + "\n+2," +
                std::to_string(want_cy.size()) + ":cy->" + want_cy + "\n\n",
            dump.out);
  // The second authentication finds the plain form and leaves the file alone.
  EXPECT_EQ(0, ask(bob, convert).status);
  struct stat again;
  ASSERT_EQ(0, stat(db().c_str(), &again));
  // The same inode and modification time together rule out both a second replacement and a write
  // in place.
  EXPECT_EQ(after.st_ino, again.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, again.st_mtim.tv_nsec);
  // Without the setting nothing is converted.
  EXPECT_EQ(0, ask({{CRED_ACCOUNT, "cy"}, {CRED_DOMAIN, "v.test"}, {CRED_PASSWORD, "pw"}}).status);
  struct stat untouched;
  ASSERT_EQ(0, stat(db().c_str(), &untouched));
  EXPECT_EQ(after.st_ino, untouched.st_ino);
}

// A symbolic link in place of the database is read, but never replaced by a private copy: the
// conversion is refused with one line, and the login stands.
TEST_F(Boxkeep, AutoconvertLeavesALinkedDatabase) {
  const std::string md5 = hash_by({"openssl", "passwd", "-1", "pw"});
  // The real database is alone in a directory of its own, so the listing at the end would show any
  // temporary file left beside it.
  axo::test::TempDir shared;
  const std::string real = shared / "v.test.cdb";
  axo::test::make_cdb(real, {{"bob", record(md5, "./bob/")}});
  const std::string before = axo::test::read_file(real);
  ASSERT_EQ(0, symlink(real.c_str(), db().c_str()));
  const Items bob = {{CRED_ACCOUNT, "bob"}, {CRED_DOMAIN, "v.test"}, {CRED_PASSWORD, "pw"}};
  const Outcome o = ask(bob, {{"BOXKEEP_AUTOCONVERT", ""}});
  EXPECT_EQ(axo::test::response2(0, facts("bob", home_ + "/bob/")), o.out);
  EXPECT_EQ("axo-boxkeep: error: unable to convert a password in " + db() +
                ": it is a symbolic link\n",
            o.err);
  struct stat st;
  // lstat examines the link itself; stat would follow it and describe the database behind it.
  ASSERT_EQ(0, lstat(db().c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(before, axo::test::read_file(real));
  EXPECT_EQ(std::vector<std::string>{"v.test.cdb"},
            [&] {
              std::vector<std::string> names;
              for (const auto& e : std::filesystem::directory_iterator(shared.path()))
                names.push_back(e.path().filename());
              return names;
            }());
}

// A conversion that cannot be written (here the file size limit, as a full disk) leaves the
// database as it was, leaves no file behind, says so in one line, and answers the login.
TEST_F(Boxkeep, AutoconvertOnAFullDisk) {
  const std::string md5 = hash_by({"openssl", "passwd", "-1", "pw"});
  // The long mailbox makes the file big enough: the fixed table at the start of a cdb takes 2048
  // bytes, and with 3000 more the 4096 limit is passed. The password to convert belongs to the
  // other record.
  database({{"ann", record("$0$annpw", "./ann/" + std::string(3000, 'a'))},
            {"bob", record(md5, "./bob/")}});
  const std::string before = axo::test::read_file(db());
  // If the database fitted within the limit, the conversion would succeed and the test would prove
  // nothing.
  ASSERT_GT(before.size(), 4096u);
  // Writes beyond 4096 bytes fail with EFBIG; the signal that would also come is ignored.
  const Outcome o = run(Command{
      .argv = {"sh", "-c", "trap '' XFSZ; exec prlimit --fsize=4096 -- \"$0\"", bin("axo-boxkeep")},
      .input = axo::test::request2(
          {{CRED_ACCOUNT, "bob"}, {CRED_DOMAIN, "v.test"}, {CRED_PASSWORD, "pw"}}),
      .set = {{"QMAIL_ROOT", root_.path()}, {"BOXKEEP_AUTOCONVERT", ""}},
      .unset = {"AXO_LOOKUP_SECRET", "BOXKEEP_PWFILE", "DEBUG"}});
  // The password was right, so the failed rewrite must not turn the login into an error.
  EXPECT_EQ(0, o.status);
  EXPECT_EQ(axo::test::response2(0, facts("bob", home_ + "/bob/")), o.out);
  EXPECT_EQ("axo-boxkeep: error: unable to convert a password in " + db() +
                ": File too large\n",
            o.err);
  EXPECT_EQ(before, axo::test::read_file(db()));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(home_)) names.push_back(e.path().filename());
  // The home holds only the database, so an unfinished copy left there would appear as a second
  // name.
  EXPECT_EQ(std::vector<std::string>{"passwd.cdb"}, names);
}

// A domain owner rewrites their database in place, over and over, while a long-running server
// reads it: every request is answered, with 0 or 4, and the server lives on.
TEST_F(Boxkeep, DatabaseRewrittenWhileServed) {
  // With 6000 bytes of mailbox on top of the 2048-byte table the file is over 8000 bytes long, so
  // a reader has a good deal to lose when it is cut short.
  database({{"bob", record("$0$pw", "./bob/" + std::string(6000, 'b'))}});
  const std::string whole = axo::test::read_file(db());
  const uint16_t port = axo::test::free_udp_port();
  axo::test::Server udp({bin("axo-boxkeep-udp"), "127.0.0.1", std::to_string(port)},
                        {{"QMAIL_ROOT", root_.path()}});
  ASSERT_TRUE(udp.started()) << udp.errors();
  std::atomic<bool> stop{false};
  std::thread owner([&] {
    // Opened without O_TRUNC and never renamed: the same inode is rewritten, so a server that
    // already has the file open sees it shrink.
    const int fd = open(db().c_str(), O_WRONLY);
    if (fd < 0) return;
    while (!stop) {
      // Between the two calls the file is empty, and during the write it may be partly filled.
      // Those are the states that the server has to survive.
      if (ftruncate(fd, 0) != 0 || pwrite(fd, whole.data(), whole.size(), 0) < 0) break;
    }
    close(fd);
  });
  axo::test::UdpClient client;
  // Counts the answers by their first byte, which is the status. The keys -1 (no answer in time)
  // and -2 (an empty datagram) cannot be a status byte, so either one fails the check after the
  // loop.
  std::map<int, int> statuses;
  // Stops early once the server has died, as each further request would only wait for its timeout.
  for (int i = 0; i < 2000 && udp.running(); ++i) {
    const std::string random = std::to_string(10000 + i);
    client.send(port, axo::test::request2({{CRED_ACCOUNT, "bob"},
                                           {CRED_DOMAIN, "v.test"},
                                           {CRED_PASSWORD, "pw"}},
                                          random));
    const auto got = client.receive(10000);
    if (!got) {
      ++statuses[-1];
      break;
    }
    ++statuses[got->empty() ? -2 : static_cast<unsigned char>((*got)[0])];
  }
  stop = true;
  // This has to be reached on every way out of the loop, which is why a missing answer breaks out
  // and no ASSERT is used there: an ASSERT returns from the test, and destroying a thread that is
  // not joined ends the whole program.
  owner.join();
  EXPECT_TRUE(udp.running()) << udp.errors();
  for (const auto& [status, count] : statuses)
    EXPECT_TRUE(status == 0 || status == ERR_IO) << count << " answers of status " << status;
  // Failures alone would satisfy the check above, so at least one request must have met a complete
  // database. Indexing adds a zero entry if there was none, which is harmless after the loop.
  EXPECT_GT(statuses[0], 0);
}

// The server changes no directory of its own: a socket named relative to where it started is
// the one removed at its stop, never a file of that name in an owner's home.
TEST_F(Boxkeep, RelativeSocketPathStaysWhereItWas) {
  database({{"bob", record("$0$pw", "./bob/")}});
  // A decoy with the socket's name, in the directory that the server would be in if it changed to
  // the owner's home for a request.
  axo::test::write_file(home_ + "/box.sock", "the owner's own file");
  axo::test::TempDir dir;
  // In sh -c the arguments after the script become $0 and $1, here the directory and the program.
  // The exec keeps the process id, so the SIGTERM of terminate() reaches the server and not a
  // shell around it.
  axo::test::Server local({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" box.sock", dir.path(),
                           bin("axo-boxkeep-local")},
                          {{"QMAIL_ROOT", root_.path()}});
  ASSERT_TRUE(local.started()) << local.errors();
  EXPECT_EQ(0, axo::test::local_exchange(
                   dir / "box.sock",
                   axo::test::request2(
                       {{CRED_ACCOUNT, "bob"}, {CRED_DOMAIN, "v.test"}, {CRED_PASSWORD, "pw"}}))[0]);
  // terminate() returns after the process has ended, so the server's clean-up is over when the
  // files are checked.
  EXPECT_EQ(0, local.terminate());
  EXPECT_EQ("the owner's own file", axo::test::read_file(home_ + "/box.sock"));
  EXPECT_FALSE(std::filesystem::exists(dir / "box.sock"));
}

// The same module served over UDP and over a local socket, request after request.
TEST_F(Boxkeep, ServerFlavours) {
  database({{"bob", record("$0$pw", "./bob/")}, {"ann", record("$0$annpw", "")}});
  const std::map<std::string, std::string> env = {{"QMAIL_ROOT", root_.path()}};
  const auto request = [](const std::string& random, const std::string& account,
                          const std::string& password) {
    return axo::test::request2(
        {{CRED_ACCOUNT, account}, {CRED_DOMAIN, "v.test"}, {CRED_PASSWORD, password}}, random);
  };
  const uint16_t port = axo::test::free_udp_port();
  axo::test::Server udp({bin("axo-boxkeep-udp"), "127.0.0.1", std::to_string(port)}, env);
  ASSERT_TRUE(udp.started()) << udp.errors();
  axo::test::UdpClient client;
  // The random string differs for each request and comes back in the answer, so the comparison
  // also shows that the answer belongs to this request and not to an earlier one.
  client.send(port, request("r1", "bob", "pw"));
  EXPECT_EQ(axo::test::response2(0, facts("bob", home_ + "/bob/"), "r1"), client.receive());
  // "pw" is right for bob, who was just accepted, but not for ann: nothing of the previous request
  // may carry over. The accepted login after it shows that a refusal leaves no trace either.
  client.send(port, request("r2", "ann", "pw"));
  EXPECT_EQ(axo::test::response2(ERR_PERMANENT, {{FACT_OUTOFSCOPE, "0"}}, "r2"), client.receive());
  client.send(port, request("r3", "ann", "annpw"));
  // Ann's record has an empty mailbox, so the owner's home itself is expected.
  EXPECT_EQ(axo::test::response2(0, facts("ann", home_), "r3"), client.receive());

  axo::test::TempDir dir;
  const std::string socket = dir / "boxkeep.sock";
  axo::test::Server local({bin("axo-boxkeep-local"), socket}, env);
  ASSERT_TRUE(local.started()) << local.errors();
  // Each exchange opens its own connection, so the refusal that follows also shows the server
  // still accepting after it has closed the first.
  EXPECT_EQ(axo::test::response2(0, facts("bob", home_ + "/bob/")),
            axo::test::local_exchange(socket, request("", "Bob", "pw")));
  EXPECT_EQ(refused(0), axo::test::local_exchange(socket, request("", "bob", "x")));
}

}  // namespace
