// axo-qmail end to end: qmail installations built in temporary directories, system accounts
// through nss_wrapper, requests as raw protocol-2 bytes. Command mode for the table of cases, one
// long-running -local server for reloading and for the identity switch, and the -udp build.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "axo/protocol.h"
#include "modules/qmail/qmail_lookaside.h"
#include "tests/module/server_harness.h"
#include "tests/qmail/qmail_fixture.h"
#include "tests/support/testkit.h"
#include "tests/support/wire.h"

namespace {

using axo::test::bin;
using axo::test::test_bin;
using axo::test::Items;
using axo::test::local_exchange;
using axo::test::nss_env;
using axo::test::parse2;
using axo::test::QmailRoot;
using axo::test::request2;
using axo::test::run;
using axo::test::Server;
using axo::test::TempDir;
using axo::test::user_record;
using axo::test::write_file;
using Env = std::map<std::string, std::string>;

// A lookup request for account@domain; the lookup secret is empty, as the servers run with it.
std::string lookup_request(const std::string& account, const std::string& domain) {
  return request2({{CRED_ACCOUNT, account}, {CRED_DOMAIN, domain}, {CRED_SECRET, ""}});
}

// The answer, as "status" and the facts that matter here.
std::string answer(const std::string& response) {
  const auto r = parse2(response);
  if (!r.ok) return "malformed";
  // A user found reads like "0 user=joe uid=1001 dir=... domain=local.example", a refusal like
  // "100 oos=0".
  std::string out = std::to_string(r.status);
  for (const auto& [number, value] : r.facts) {
    switch (number) {
      case FACT_OUTOFSCOPE:
        out += " oos=" + value;
        break;
      case FACT_USERNAME:
        out += " user=" + value;
        break;
      case FACT_USERID:
        out += " uid=" + value;
        break;
      case FACT_DIRECTORY:
        out += " dir=" + value;
        break;
      case FACT_DOMAIN:
        out += " domain=" + value;
        break;
      // Other facts, the group id among them, are dropped here, so no expectation in these tests
      // covers them.
      default:
        break;
    }
  }
  return out;
}

// Each test gets a small installation: joe as the only system account, two local domains, and
// v.example as a virtual domain. Tests add homes, .qmail files and a users database to it before
// they ask.
class QmailModule : public ::testing::Test {
 protected:
  void SetUp() override {
    // The home comes first, as the account's entry below has to name its path.
    joe_ = root_.home("joe");
    write_file(accounts_ / "passwd", "joe:x:1001:1001::" + joe_ + ":/bin/sh\n");
    write_file(accounts_ / "group", "joe:x:1001:\n");
    root_.control("me", "mx.example\n");
    root_.control("locals", "mx.example\nlocal.example\n");
    root_.control("virtualdomains", "v.example:vp\n");
  }
  Env env(Env extra = {}) const {
    Env e = nss_env(accounts_ / "passwd", accounts_ / "group");
    e["QMAIL_ROOT"] = root_.path();
    // Set but empty: lookup mode is on and the empty secret in lookup_request() fits it.
    e["AXO_LOOKUP_SECRET"] = "";
    // Entries of extra replace the defaults. That includes LD_PRELOAD, which nss_env() already
    // uses, so a test that needs another library has to join the two values.
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  std::string ask(const std::string& request, Env extra = {}) const {
    // Only the response is kept; tests that care about the exit status or the error output call
    // run() themselves.
    const auto outcome = run({{bin("axo-qmail")}, request, env(extra)});
    return answer(outcome.out);
  }
  QmailRoot root_;
  TempDir accounts_;
  std::string joe_;
};

// Status 100 with oos=0 means that the domain is handled here but has no such address, and oos=1
// that the address is somebody else's business, either because of its domain or because a
// lookaside program takes its mail. Status 4 means that the module could not find out, as with the
// user id "x1" in the record for broken.
TEST_F(QmailModule, Answers) {
  const std::string vhome = root_.home("v", {{"-default", "./Maildir/\n"}});
  // With the lookaside list set, joe-list is out of scope because its file runs /usr/bin/prog.
  // joe-other stays in scope: one line is a comment, one forwards, and prog2 is a different
  // program although its name starts with a listed one.
  root_.home("joe", {{"-list", "  |  /usr/bin/prog --flag\n"},
                     {"-other", "# |/usr/bin/prog\n&joe@example.org\n|/usr/bin/prog2 x\n"},
                     {"-empty", "\n\n|\n   \n"}});
  // A key without a closing NUL is a prefix, so "!vp-" covers vp-bob. A key with one is a whole
  // name, hence the explicit length: "!nodash" is 7 bytes and the NUL makes 8. That is why nodash
  // is found and nodash-x is not. The record for nd has no dash, so no .qmail file is looked for
  // and its home need not exist.
  root_.users({{"!vp-", user_record("vp", "1002", "1002", vhome, "-")},
               {std::string("!nodash\0", 8), user_record("nd", "1003", "1003", "/nonexistent")},
               {std::string("!broken\0", 8), user_record("b", "x1", "1", "/h")}});
  // The two blanks are deliberate: the gap between the names must not count as a program with an
  // empty name.
  const std::string lookaside = "/usr/bin/prog  /usr/bin/other";
  const struct {
    const char* name;
    std::string account, domain;
    Env extra;
    std::string want;
  } cases[] = {
      {"system account, bare address",
       "joe",
       "local.example",
       {},
       "0 user=joe uid=1001 dir=" + joe_ + " domain=local.example"},
      {"empty domain takes the default",
       "joe",
       "",
       {},
       "0 user=joe uid=1001 dir=" + joe_ + " domain=mx.example"},
      {"extension without a .qmail file", "joe-nothing", "local.example", {}, "100 oos=0"},
      {"extension with its .qmail file",
       "joe-list",
       "local.example",
       {},
       "0 user=joe uid=1001 dir=" + joe_ + " domain=local.example"},
      {"virtual domain, default file",
       "Bob",
       "v.example",
       {},
       "0 user=vp uid=1002 dir=" + vhome + " domain=v.example"},
      {"domain not delivered here", "joe", "elsewhere.example", {}, "100 oos=1"},
      {"missing domain to a user",
       "x",
       "elsewhere.example",
       {{"AXO_QMAIL_MISSINGDOMAIN", ""}, {"AXO_QMAIL_MISSINGUSER", "joe"}},
       "0 user=joe uid=1001 dir=" + joe_ + " domain=localhost"},
      {"no such user", "mallory", "local.example", {}, "100 oos=0"},
      {"malformed record: could not tell", "broken", "local.example", {}, "4"},
      {"lookaside program",
       "joe-list",
       "local.example",
       {{"AXO_QMAIL_LOOKASIDE", lookaside}},
       "100 oos=1"},
      {"other programs and non-program lines",
       "joe-other",
       "local.example",
       {{"AXO_QMAIL_LOOKASIDE", lookaside}},
       "0 user=joe uid=1001 dir=" + joe_ + " domain=local.example"},
      {"no dash: nothing to read",
       "nodash",
       "local.example",
       {{"AXO_QMAIL_LOOKASIDE", lookaside}},
       "0 user=nd uid=1003 dir=/nonexistent domain=local.example"},
      {"no dash, extension", "nodash-x", "local.example", {}, "100 oos=0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.want, ask(lookup_request(c.account, c.domain), c.extra)) << c.name;
}

TEST_F(QmailModule, AuthenticationIsAConfigurationError) {
  Env outside_lookup_mode = env();
  // Taking the variable out of this map is not enough, since the process would still inherit one
  // from the tests' environment; the last argument of run() removes that too.
  outside_lookup_mode.erase("AXO_LOOKUP_SECRET");
  const auto outcome = run({{bin("axo-qmail")},
                            request2({{CRED_ACCOUNT, "joe"}, {CRED_PASSWORD, "pw"}}),
                            outside_lookup_mode,
                            {"AXO_LOOKUP_SECRET"}});
  // The account exists, so it is the mode that is refused: outside lookup mode the module would
  // have to check a password, and it answers with a configuration error instead.
  EXPECT_EQ(ERR_CONFIG, outcome.status);
  EXPECT_EQ("6", answer(outcome.out));
}

TEST_F(QmailModule, UnreadableConfigurationStopsTheStart) {
  // SetUp() left a regular file under this name, and a directory cannot be created over it.
  unlink((root_ / "control/me").c_str());
  std::filesystem::create_directories(root_ / "control/me");  // opens, but cannot be read
  const auto outcome = run({{bin("axo-qmail")}, lookup_request("joe", "local.example"), env()});
  // A missing locals or virtualdomains file is no obstacle to starting, as
  // LongRunningServerFollowsTheFiles shows, but a control file that exists and cannot be read ends
  // the program before it answers anything.
  EXPECT_EQ(ERR_IO, outcome.status);
  EXPECT_EQ("axo-qmail: error: unable to read the qmail configuration under " + root_.path() +
                ": Is a directory\n",
            outcome.err);
}

// The command behind '|' is compared up to the first blank or the end of the line, and as a whole:
// neither "prog2" nor "pro" passes for "prog". Blanks may stand on both sides of the '|', but any
// other character before it makes the line something else. One listed program on any line is
// enough.
TEST(QmailLookaside, Lines) {
  // Entries are separated by NULs, so the length is given: 13 for the first path, 2 NULs and 6 for
  // the second make 21. The two NULs enclose an empty entry, which a bare "|" must not match.
  const std::string list("/usr/bin/prog\0\0/bin/x", 21);
  const struct {
    const char* text;
    bool listed;
  } cases[] = {
      {"|/usr/bin/prog", true},
      {"  \t| \t/usr/bin/prog arg\n", true},
      {"./Maildir/\n|/bin/x", true},
      {"|/usr/bin/prog2", false},
      {"|/usr/bin/pro", false},
      {"#|/usr/bin/prog", false},
      {"&|/usr/bin/prog", false},
      {"/usr/bin/prog", false},
      {"|", false},
      {"|   \n\n", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.listed, axo::qmail::delivers_to_lookaside(c.text, list)) << c.text;
}

// The identity of a running process, from the kernel's own account of it.
std::string ids_of(pid_t pid) {
  // On Linux the Uid and Gid lines give the real, effective, saved and file system ids, so
  // comparing the text shows a change in any of them. For a process that is gone the result is
  // empty.
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line, out;
  while (std::getline(f, line))
    if (line.rfind("Uid:", 0) == 0 || line.rfind("Gid:", 0) == 0 || line.rfind("Groups:", 0) == 0)
      out += line + "\n";
  return out;
}

// Unset or empty, the variable turns the check off and both homes are reported. With "-" a home
// that its user may not enter counts as no such address, and with "1" as a failure to find out.
// The home that the user may enter gives the same answer in every mode.
TEST_F(QmailModule, PermissionCheckModes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the check switches to the user's real ids";
  // A user with ids of its own (no account needed: the record carries them) whose home belongs to
  // the superuser and is closed to others, and one whose home it may enter.
  const std::string closed = root_.home("closed", {{"-default", "\n"}});
  const std::string open = root_.home("open", {{"-default", "\n"}});
  chmod(closed.c_str(), 0700);
  // The owner changes as well as the mode: with 0700 only user 4242 and the superuser get in,
  // whereas the other home stays with the superuser and shuts 4242 out.
  ASSERT_EQ(0, chown(open.c_str(), 4242, 4242));
  chmod(open.c_str(), 0700);
  // Both addresses asked for below end in "-x", for which there is no file of its own, so the
  // lookup has to reach .qmail-default inside the home.
  root_.users({{"!closed-", user_record("c", "4242", "4242", closed, "-")},
               {"!open-", user_record("o", "4242", "4242", open, "-")}});
  const struct {
    const char* mode;  // null: unset
    std::string closed, open;
  } cases[] = {
      {nullptr, "0 user=c uid=4242 dir=" + closed + " domain=local.example",
       "0 user=o uid=4242 dir=" + open + " domain=local.example"},
      {"", "0 user=c uid=4242 dir=" + closed + " domain=local.example",
       "0 user=o uid=4242 dir=" + open + " domain=local.example"},
      {"-", "100 oos=0", "0 user=o uid=4242 dir=" + open + " domain=local.example"},
      {"1", "4", "0 user=o uid=4242 dir=" + open + " domain=local.example"},
  };
  for (const auto& c : cases) {
    Env extra;
    // A null mode leaves the variable out, whereas "" sets it to an empty value; the two must act
    // alike.
    if (c.mode != nullptr) extra["AXO_QMAIL_CHECK_PERMS"] = c.mode;
    const std::string label = c.mode == nullptr ? "unset" : c.mode;
    EXPECT_EQ(c.closed, ask(lookup_request("closed-x", "local.example"), extra)) << label;
    EXPECT_EQ(c.open, ask(lookup_request("open-x", "local.example"), extra)) << label;
  }

  // A long-running server gives its own identity back after every check, refused or not.
  TempDir run_dir;
  const std::string sock = run_dir / "qmail.sock";
  // Command mode cannot show whether the identity comes back, because each process ends after one
  // request. Here one process takes several.
  Server server({bin("axo-qmail-local"), sock}, env({{"AXO_QMAIL_CHECK_PERMS", "-"}}));
  ASSERT_TRUE(server.started()) << server.errors();
  const std::string before = ids_of(server.pid());
  // Two empty texts would compare equal further down, so make sure that the ids were really read.
  ASSERT_NE("", before);
  EXPECT_EQ("100 oos=0", answer(local_exchange(sock, lookup_request("closed-x", "local.example"))));
  EXPECT_EQ(before, ids_of(server.pid()));
  EXPECT_EQ("0 user=o uid=4242 dir=" + open + " domain=local.example",
            answer(local_exchange(sock, lookup_request("open-x", "local.example"))));
  EXPECT_EQ(before, ids_of(server.pid()));
  // A third lookup, for another user, shows that the server still works after one refused check
  // and one that passed.
  EXPECT_EQ("0 user=joe uid=1001 dir=" + joe_ + " domain=local.example",
            answer(local_exchange(sock, lookup_request("joe", "local.example"))));

  // When the way back fails, the request fails and the server stops rather than serve the next
  // one with the user's rights.
  const std::string sock2 = run_dir / "failing.sock";
  Env failing = env({{"AXO_QMAIL_CHECK_PERMS", "-"}, {"FAILCALL", "seteuid-root"}});
  // Put in front of the value from env(), not in its place: without nss_wrapper the server would
  // lose its test accounts.
  failing["LD_PRELOAD"] = test_bin("libfailcall.so") + ":" + failing["LD_PRELOAD"];
  Server stuck({bin("axo-qmail-local"), sock2}, failing);
  ASSERT_TRUE(stuck.started()) << stuck.errors();
  // The same address was found by the server above, so the "4" comes from the failed return alone.
  EXPECT_EQ("4", answer(local_exchange(sock2, lookup_request("open-x", "local.example"))));
  EXPECT_EQ(0, stuck.exit_status());
}

// One server runs through all the steps and is never restarted or signalled, so each change to the
// files has to show in the very next answer. Files may be missing at the start, appear, be
// rewritten, be replaced or vanish again.
TEST_F(QmailModule, LongRunningServerFollowsTheFiles) {
  // Start with no domain files and no database at all.
  unlink((root_ / "control/locals").c_str());
  unlink((root_ / "control/virtualdomains").c_str());
  const std::string vp = root_.home("vp", {{"-default", "\n"}});
  const std::string vq = root_.home("vq", {{"-default", "\n"}});
  TempDir run_dir;
  const std::string sock = run_dir / "qmail.sock";
  Server server({bin("axo-qmail-local"), sock}, env());
  ASSERT_TRUE(server.started()) << server.errors();
  auto bob = [&] { return answer(local_exchange(sock, lookup_request("bob", "v.example"))); };
  auto joe = [&] { return answer(local_exchange(sock, lookup_request("joe", "l.example"))); };
  const std::string joe_found = "0 user=joe uid=1001 dir=" + joe_ + " domain=l.example";
  // The user id goes up with every new database, from 2001 to 2005, so an answer from an older one
  // cannot pass for the current one, even when the user name is the same again.
  auto vuser = [&](const std::string& name, const std::string& uid, const std::string& home) {
    return "0 user=" + name + " uid=" + uid + " dir=" + home + " domain=v.example";
  };

  // Without the domain files neither v.example nor l.example is known here, hence oos=1.
  EXPECT_EQ("100 oos=1", bob()) << "nothing there yet";
  EXPECT_EQ("100 oos=1", joe()) << "nothing there yet";

  root_.control("virtualdomains", "v.example:vp\n");
  root_.users({{"!vp-", user_record("vp", "2001", "2001", vp, "-")}});
  EXPECT_EQ(vuser("vp", "2001", vp), bob()) << "files created";

  // The text grows from 13 to 27 bytes, so the size gives the change away even if the time stamp
  // does not. The comment line also allows the next step to replace it with a text of equal
  // length.
  root_.control("virtualdomains", "v.example:vq\n# moved to vq\n");
  root_.users({{"!vq-", user_record("vq", "2002", "2002", vq, "-")}});
  EXPECT_EQ(vuser("vq", "2002", vq), bob()) << "files rewritten";

  // cdb -c builds beside the file and renames over it; the same for virtualdomains by hand, with
  // the same size, so that only the inode tells.
  root_.users({{"!vq-", user_record("vq", "2003", "2003", vq, "-")}});
  // Written in the same directory, so that rename() stays within one file system and swaps the
  // file in one step.
  write_file(root_ / "control/vd.new", "v.example:vp\n# moved to vp\n");
  ASSERT_EQ(0,
            rename((root_ / "control/vd.new").c_str(), (root_ / "control/virtualdomains").c_str()));
  root_.users({{"!vp-", user_record("vp", "2004", "2004", vp, "-")}});
  EXPECT_EQ(vuser("vp", "2004", vp), bob()) << "replaced by rename";

  unlink((root_ / "users/cdb").c_str());
  // The domain is still virtual, so the address remains in scope. With no database, vp-bob falls
  // back to the system accounts, and those hold only joe.
  EXPECT_EQ("100 oos=0", bob()) << "database removed: no system account vp";
  root_.users({{"!vp-", user_record("vp", "2005", "2005", vp, "-")}});
  EXPECT_EQ(vuser("vp", "2005", vp), bob()) << "database re-created";

  // joe needs no entry in the database: once the domain is local, the system account answers for
  // the bare name.
  root_.control("locals", "l.example\n");
  EXPECT_EQ(joe_found, joe()) << "locals created";
  unlink((root_ / "control/locals").c_str());
  EXPECT_EQ("100 oos=1", joe()) << "locals removed";
  root_.control("locals", "l.example\n");
  EXPECT_EQ(joe_found, joe()) << "locals re-created";
  unlink((root_ / "control/virtualdomains").c_str());
  // Without its line v.example is a foreign domain again, so the answer is oos=1 although the
  // database still holds vp.
  EXPECT_EQ("100 oos=1", bob()) << "virtualdomains removed";
  EXPECT_TRUE(server.running());
}

// This repeats the first lookup of Answers over a datagram, and the answer has to be the same as
// in command mode.
TEST_F(QmailModule, UdpBuild) {
  const uint16_t port = axo::test::free_udp_port();
  // nss_wrapper answers the address itself, rather than through the C library's own modules.
  write_file(accounts_ / "hosts", "127.0.0.1 localhost\n");
  Server server({bin("axo-qmail-udp"), "127.0.0.1", std::to_string(port)},
                env({{"NSS_WRAPPER_HOSTS", accounts_ / "hosts"}}));
  ASSERT_TRUE(server.started()) << server.errors();
  axo::test::UdpClient client;
  client.send(
      port, request2({{CRED_ACCOUNT, "joe"}, {CRED_DOMAIN, "local.example"}, {4, ""}}, "12345678"));
  const auto got = client.receive();
  // If no datagram came back, stop here: the next line reads the value, which would then not
  // exist.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ("0 user=joe uid=1001 dir=" + joe_ + " domain=local.example", answer(*got));
}

}  // namespace
