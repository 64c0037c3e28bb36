// The authentication socket's protocol, one connection at a time, against a fake SASL library:
// what goes out for what comes in, and when the connection ends.
#include "fronts/authd/authd_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clients/sasltest/sasltest_base64.h"
#include "fronts/authd/authd_connection.h"

namespace axo::authd {
namespace {

// The fake SASL library: PLAIN (one message) and LOGIN (user name, then password). The password
// "secret" is accepted, "down" gets no verdict, an empty one is malformed, any other is refused.
sasl_mechanism plain_row = {"PLAIN", "", "", nullptr, nullptr};
sasl_mechanism login_row = {"LOGIN", "", "", nullptr, &plain_row};
// Cleared in SetUp, so that no test counts another's exchanges.
int ends = 0;
std::vector<std::string> logged;

int verdict(std::string_view password) {
  if (password.empty()) return SASL_MALFORMED;
  if (password == "secret") return SASL_ACCEPTED;
  return password == "down" ? SASL_UNAVAILABLE : SASL_REJECTED;
}

// The password is what follows the second NUL. In "\0tim\0secret" the NULs are at 0 and 4, so it
// starts at 5. With no NUL at all the inner find gives npos, npos + 1 wraps to 0, and the outer
// search finds nothing either: malformed.
int plain_message(const str* message) {
  const std::string_view m(message->s, message->len);
  const size_t second = m.find('\0', m.find('\0') + 1);
  return second == m.npos ? SASL_MALFORMED : verdict(m.substr(second + 1));
}

int plain_step(sasl_exchange* ex, const str* response, str*) noexcept {
  ex->step = nullptr;
  return plain_message(response);
}

int login_password(sasl_exchange* ex, const str* response, str*) noexcept {
  ex->step = nullptr;
  return verdict(std::string_view(response->s, response->len));
}

// An empty user name is malformed and returns before step moves on; otherwise the next response
// goes to login_password. A challenge that cannot be stored is no verdict, not a refusal.
int login_user(sasl_exchange* ex, const str* response, str* challenge) noexcept {
  if (response->len == 0) return SASL_MALFORMED;
  ex->step = login_password;
  return str_copys(challenge, "Password:") ? SASL_CONTINUE : SASL_UNAVAILABLE;
}

// A null initial means that the client sent none: the step to take is stored and SASL_CONTINUE
// asks for the response. With an initial response that step runs at once, which settles PLAIN and
// brings LOGIN to its password.
int fake_start(sasl_exchange* ex, const char* name, const str* initial, str* challenge) noexcept {
  const std::string mechanism = name;
  if (mechanism == "PLAIN") {
    ex->mechanism = &plain_row;
    if (initial != nullptr) return plain_message(initial);
    ex->step = plain_step;
    // PLAIN has nothing to ask for, so the client gets "CONT\t1\t" with nothing after the last
    // tab.
    str_truncate(challenge, 0);
    return SASL_CONTINUE;
  }
  if (mechanism == "LOGIN") {
    ex->mechanism = &login_row;
    if (initial != nullptr) return login_user(ex, initial, challenge);
    ex->step = login_user;
    return str_copys(challenge, "Username:") ? SASL_CONTINUE : SASL_UNAVAILABLE;
  }
  return SASL_UNKNOWN_MECHANISM;
}

void fake_end(sasl_exchange* ex) noexcept {
  ++ends;
  ex->step = nullptr;
}

void fake_log(char mark, std::string_view mechanism, std::string_view outcome,
              std::string_view account) noexcept {
  // Nothing is trimmed: with no account the entry ends in a space, as in "? LOGIN timed out ", and
  // the expected strings have to keep it.
  logged.push_back(std::string(1, mark) + " " + std::string(mechanism) + " " +
                   std::string(outcome) + " " + std::string(account));
}

const Backend kBackend = {fake_start, fake_end, fake_log};
constexpr int64_t kBudget = 1000;

std::string b64(const std::string& bytes) {
  str out = {};
  EXPECT_TRUE(axo::sasltest::base64_encode(bytes, &out));
  std::string text(out.s, out.len);
  str_free(&out);
  return text;
}

const std::string kHello = "VERSION\t1\t0\nCPID\t4242\n";
// The length is given because the text begins with a NUL; without it the string would be empty. A
// password added at the end completes a PLAIN message.
const std::string kTim = std::string("\0tim\0", 5);

struct Result {
  std::string out;
  Flow flow;
};

// Returns only the replies to this piece of input. Time stands still at 0 unless a test gives one.
// out.s is null when nothing was written, hence the test before the string is built.
Result feed(Session* session, const std::string& bytes, int64_t now = 0) {
  str out = {};
  const Flow flow = session->input(bytes, now, &out);
  Result r{std::string(out.s != nullptr ? out.s : "", out.len), flow};
  str_free(&out);
  return r;
}

class AuthdSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ends = 0;
    logged.clear();
  }
};

// Each case has a new session and gives its whole input in one call, so the expected text is the
// replies to all lines joined. In the last case the CR is not removed with the LF but stays in the
// last field: CPID's value is not read, so it passes there, but it spoils the base64 of resp=.
TEST_F(AuthdSession, Conversations) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
    Flow flow;
  } cases[] = {
      {"handshake only", kHello, "", Flow::kKeep},
      {"PLAIN accepted at once",
       kHello + "AUTH\t1\tPLAIN\tservice=smtp\tsecured\tresp=" + b64(kTim + "secret") + "\n",
       "OK\t1\tuser=tim\n", Flow::kKeep},
      {"PLAIN refused", kHello + "AUTH\t1\tPLAIN\tresp=" + b64(kTim + "wrong") + "\n",
       "FAIL\t1\tuser=tim\n", Flow::kKeep},
      {"PLAIN without a verdict is temporary",
       kHello + "AUTH\t7\tPLAIN\tresp=" + b64(kTim + "down") + "\n", "FAIL\t7\tuser=tim\ttemp\n",
       Flow::kKeep},
      {"PLAIN malformed", kHello + "AUTH\t1\tPLAIN\tresp=" + b64("tim") + "\n",
       "FAIL\t1\treason=Invalid authentication response\n", Flow::kKeep},
      {"PLAIN in two steps",
       kHello + "AUTH\t1\tPLAIN\tservice=smtp\nCONT\t1\t" + b64(kTim + "secret") + "\n",
       "CONT\t1\t\nOK\t1\tuser=tim\n", Flow::kKeep},
      {"empty resp= is no initial response",
       kHello + "AUTH\t1\tLOGIN\tservice=smtp\tnologin\tresp=\nCONT\t1\t" + b64("tim") +
           "\nCONT\t1\t" + b64("secret") + "\n",
       "CONT\t1\t" + b64("Username:") + "\nCONT\t1\t" + b64("Password:") + "\nOK\t1\tuser=tim\n",
       Flow::kKeep},
      {"unknown mechanism", kHello + "AUTH\t3\tGSSAPI\n",
       "FAIL\t3\treason=Unsupported authentication mechanism\n", Flow::kKeep},
      {"initial response not base64", kHello + "AUTH\t1\tPLAIN\tresp=@@@@\n",
       "FAIL\t1\treason=Invalid base64 data in initial response\n", Flow::kKeep},
      {"CONT not base64 ends the exchange",
       kHello + "AUTH\t1\tLOGIN\nCONT\t1\tnot base64\nCONT\t1\t" + b64("tim") + "\n",
       "CONT\t1\t" + b64("Username:") +
           "\nFAIL\t1\treason=Invalid base64 data in continued response\n"
           "FAIL\t1\treason=Authentication request timed out\n",
       Flow::kKeep},
      {"CONT for an id never begun", kHello + "CONT\t9\t" + b64("x") + "\n",
       "FAIL\t9\treason=Authentication request timed out\n", Flow::kKeep},
      {"pipelined ids answered in their own order",
       kHello + "AUTH\t1\tLOGIN\nAUTH\t2\tLOGIN\tresp=" + b64("ann") + "\nCONT\t1\t" + b64("tim") +
           "\nCONT\t2\t" + b64("wrong") + "\nCONT\t1\t" + b64("secret") + "\n",
       "CONT\t1\t" + b64("Username:") + "\nCONT\t2\t" + b64("Password:") + "\nCONT\t1\t" +
           b64("Password:") + "\nFAIL\t2\tuser=ann\nOK\t1\tuser=tim\n",
       Flow::kKeep},
      {"an id may be used again once its exchange is over",
       kHello + "AUTH\t1\tPLAIN\tresp=" + b64(kTim + "wrong") +
           "\nAUTH\t1\tPLAIN\tresp=" + b64(kTim + "secret") + "\n",
       "FAIL\t1\tuser=tim\nOK\t1\tuser=tim\n", Flow::kKeep},
      {"CANCEL ends an exchange without a reply",
       kHello + "AUTH\t1\tLOGIN\nCANCEL\t1\nCANCEL\t2\nCONT\t1\t" + b64("tim") + "\n",
       "CONT\t1\t" + b64("Username:") + "\nFAIL\t1\treason=Authentication request timed out\n",
       Flow::kKeep},
      // What ends the connection: the replies before it still go out.
      {"version 2", "VERSION\t2\t0\n", "", Flow::kClose},
      {"no VERSION first", "CPID\t1\nVERSION\t1\t0\n", "", Flow::kClose},
      {"AUTH before VERSION", "AUTH\t1\tPLAIN\n", "", Flow::kClose},
      {"second AUTH with a live id", kHello + "AUTH\t1\tLOGIN\nAUTH\t1\tLOGIN\n",
       "CONT\t1\t" + b64("Username:") + "\n", Flow::kClose},
      {"unknown command", kHello + "REQUEST\t1\t2\n", "", Flow::kClose},
      {"empty line", kHello + "\n", "", Flow::kClose},
      {"AUTH without a mechanism", kHello + "AUTH\t1\n", "", Flow::kClose},
      {"CONT with a field too many", kHello + "AUTH\t1\tLOGIN\nCONT\t1\tdGlt\textra\n",
       "CONT\t1\t" + b64("Username:") + "\n", Flow::kClose},
      {"CR before the LF", kHello + "CPID\t1\r\nAUTH\t1\tPLAIN\tresp=" + b64(kTim + "x") + "\r\n",
       "FAIL\t1\treason=Invalid base64 data in initial response\n", Flow::kKeep},
  };
  for (const auto& c : cases) {
    Session session(kBackend, kBudget, nullptr);
    const Result r = feed(&session, c.in);
    EXPECT_EQ(c.out, r.out) << c.name;
    EXPECT_EQ(c.flow, r.flow) << c.name;
  }
}

// An id is decimal digits only and fits in 32 bits: 4294967296 is 2 to the 32nd and closes the
// connection, 4294967295 is served. The handshake before each line is valid, so the id alone is at
// fault.
TEST_F(AuthdSession, BadIdsEndTheConnection) {
  for (const char* id : {"", "x", "-1", "+1", " 1", "1 ", "4294967296", "99999999999", "0x10"}) {
    for (const char* command : {"AUTH\t%\tPLAIN\n", "CONT\t%\tdGlt\n", "CANCEL\t%\n"}) {
      std::string line = command;
      line.replace(line.find('%'), 1, id);
      Session session(kBackend, kBudget, nullptr);
      EXPECT_EQ(Flow::kClose, feed(&session, kHello + line).flow) << line;
    }
  }
  Session session(kBackend, kBudget, nullptr);
  EXPECT_EQ(
      "FAIL\t4294967295\tuser=tim\n",
      feed(&session, kHello + "AUTH\t4294967295\tPLAIN\tresp=" + b64(kTim + "no") + "\n").out);
}

TEST_F(AuthdSession, LinesUpTo16KiB) {
  Session session(kBackend, kBudget, nullptr);
  ASSERT_EQ(Flow::kKeep, feed(&session, kHello).flow);
  // CPID's value is not read: a line of exactly the limit is served, in pieces or whole.
  const std::string longest = "CPID\t" + std::string(kLineMax - 5, '7') + "\n";
  // The 5 bytes of "CPID\t" and kLineMax - 5 digits make kLineMax: the LF is not counted.
  EXPECT_EQ(Flow::kKeep, feed(&session, longest).flow);
  EXPECT_EQ(Flow::kKeep, feed(&session, longest.substr(0, 9000)).flow);
  EXPECT_EQ(Flow::kKeep, feed(&session, longest.substr(9000)).flow);
  // One byte too many (5 + kLineMax - 4) and no LF: the session closes once the limit is passed,
  // without waiting for the line to end.
  EXPECT_EQ(Flow::kClose, feed(&session, "CPID\t" + std::string(kLineMax - 4, '7')).flow);

  Session trickled(kBackend, kBudget, nullptr);
  Flow flow = Flow::kKeep;
  // The same limit, one byte at a time. Round i leaves i + 1 bytes in the open line, so the last
  // round, i = kLineMax, makes it one too long. No LF is sent, so the odd command name plays no
  // part.
  for (uint32_t i = 0; i <= kLineMax && flow == Flow::kKeep; ++i)
    flow = feed(&trickled, i == 0 ? kHello + "C" : "7").flow;
  EXPECT_EQ(Flow::kClose, flow);
}

// Whatever the pieces the bytes arrive in, the replies are the same.
TEST_F(AuthdSession, BytesInAnyPieces) {
  const std::string in = kHello + "AUTH\t1\tLOGIN\tresp=" + b64("tim") + "\nCONT\t1\t" +
                         b64("secret") + "\nAUTH\t2\tPLAIN\tresp=" + b64(kTim + "x") + "\n";
  const std::string expected =
      "CONT\t1\t" + b64("Password:") + "\nOK\t1\tuser=tim\nFAIL\t2\tuser=tim\n";
  // Size 1 cuts everywhere, while the first piece of 64 holds four whole lines (61 bytes) and
  // three bytes of the last AUTH: one piece can carry several lines and part of another.
  for (size_t size : {1, 2, 3, 7, 64}) {
    Session session(kBackend, kBudget, nullptr);
    std::string out;
    for (size_t at = 0; at < in.size(); at += size) {
      const Result r = feed(&session, in.substr(at, size));
      ASSERT_EQ(Flow::kKeep, r.flow) << size;
      out += r.out;
    }
    EXPECT_EQ(expected, out) << size;
  }
}

TEST_F(AuthdSession, TooManyExchangesInFlight) {
  Session session(kBackend, kBudget, nullptr);
  std::string in = kHello;
  // LOGIN without an initial response waits for the user name, so each of these stays open.
  // kMaxExchanges has to stay below 99, or the next AUTH would reuse a live id and close the
  // connection.
  for (int id = 1; id <= kMaxExchanges; ++id) in += "AUTH\t" + std::to_string(id) + "\tLOGIN\n";
  ASSERT_EQ(Flow::kKeep, feed(&session, in).flow);
  EXPECT_EQ(kMaxExchanges, session.in_flight());
  const Result r = feed(&session, "AUTH\t99\tLOGIN\n");
  EXPECT_EQ("FAIL\t99\ttemp\treason=Too many authentication requests in progress\n", r.out);
  EXPECT_EQ(Flow::kKeep, r.flow);
  // The others go on.
  EXPECT_EQ("CONT\t3\t" + b64("Password:") + "\n", feed(&session, "CONT\t3\tdGlt\n").out);
}

// The first exchange is due at 100 + 1000 and the second at 500 + 1000. deadline() gives the
// earliest time that is pending, or -1 when there is none.
TEST_F(AuthdSession, SilentClientsTimeOut) {
  Session session(kBackend, kBudget, nullptr);
  EXPECT_EQ(-1, session.deadline());
  ASSERT_EQ(Flow::kKeep, feed(&session, kHello + "AUTH\t1\tLOGIN\n", 100).flow);
  ASSERT_EQ(Flow::kKeep, feed(&session, "AUTH\t2\tLOGIN\n", 500).flow);
  EXPECT_EQ(1100, session.deadline());
  str out = {};
  EXPECT_EQ(Flow::kKeep, session.expire(1099, &out));
  EXPECT_EQ(0u, out.len);
  // The deadline itself counts as expired: nothing happens at 1099, and at 1100 exchange 1 fails
  // while exchange 2 lives on to 1500.
  EXPECT_EQ(Flow::kKeep, session.expire(1100, &out));
  EXPECT_EQ("FAIL\t1\treason=Authentication request timed out\n", std::string(out.s, out.len));
  EXPECT_EQ(1, ends);
  EXPECT_EQ(1500, session.deadline());
  str_free(&out);
  // A line begun and not finished in time ends the connection.
  ASSERT_EQ(Flow::kKeep, feed(&session, "CONT\t2\tdG", 1200).flow);
  // The unfinished line has a limit of its own, 1200 + 1000, but exchange 2 is due sooner, so the
  // deadline does not move.
  EXPECT_EQ(1500, session.deadline());
  // By 2200 both have run out. A late exchange costs only that exchange, as at 1100; it is the
  // half line that closes the connection.
  EXPECT_EQ(Flow::kClose, session.expire(2200, &out));
  str_free(&out);
  EXPECT_EQ((std::vector<std::string>{"? LOGIN timed out ", "? LOGIN timed out "}), logged);
}

TEST_F(AuthdSession, ExchangesLeftOpenAreEndedAndLogged) {
  {
    // The inner block is there for the session's destructor, which ends what is still open. CANCEL
    // has already ended exchange 2, so ends goes from 1 to 2 as the block closes.
    Session session(kBackend, kBudget, nullptr);
    ASSERT_EQ(Flow::kKeep, feed(&session, kHello + "AUTH\t1\tLOGIN\tresp=" + b64("tim") +
                                              "\nAUTH\t2\tLOGIN\n"
                                              "CANCEL\t2\n")
                               .flow);
    EXPECT_EQ(1, ends);
  }
  EXPECT_EQ(2, ends);
  // The account is known only for exchange 1, which sent its user name in resp=; exchange 2 was
  // cancelled before it gave one.
  EXPECT_EQ((std::vector<std::string>{"- LOGIN cancelled ", "? LOGIN disconnected tim"}), logged);
}

TEST_F(AuthdSession, LogLines) {
  Session session(kBackend, kBudget, nullptr);
  (void)feed(&session,
             kHello + "AUTH\t1\tPLAIN\tresp=" + b64(kTim + "secret") + "\nAUTH\t2\tPLAIN\tresp=" +
                 b64(kTim + "no") + "\nAUTH\t3\tPLAIN\tresp=" + b64(kTim + "down") +
                 "\nAUTH\t4\tKERBEROS\nAUTH\t5\tLOGIN\tresp=" + b64("ann") + "\nCONT\t5\t\n");
  // The mark is "+" for accepted, "-" for turned down and "?" for no verdict. An unknown mechanism
  // is logged under the name the client sent. Exchange 5 fails on an empty password but keeps the
  // user name from its first message.
  EXPECT_EQ((std::vector<std::string>{"+ PLAIN accepted tim", "- PLAIN rejected tim",
                                      "? PLAIN unavailable tim", "- KERBEROS unknown mechanism ",
                                      "- LOGIN malformed ann"}),
            logged);
}

TEST_F(AuthdSession, UserNamesAreEscaped) {
  Session session(kBackend, kBudget, nullptr);
  // Tab separates fields and LF ends a line, so neither may stand raw in user=. Each special byte
  // becomes \001 and a character: t for tab, n for LF, r for CR, 1 for \001 itself. The message is
  // 1 + 9 + 1 + 6 = 17 bytes.
  const std::string message = std::string("\0a\tb\nc\001d\re\0secret", 17);
  EXPECT_EQ("OK\t1\tuser=a\001tb\001nc\0011d\001re\n",
            feed(&session, kHello + "AUTH\t1\tPLAIN\tresp=" + b64(message) + "\n").out);
}

// The MECH lines follow the linked list: login, plain, cram. The 16 bytes of the cookie come out
// as 32 lower-case hex digits with leading zeros kept.
TEST(AuthdGreeting, Lines) {
  sasl_mechanism cram = {"CRAM-MD5", "", "", nullptr, nullptr};
  sasl_mechanism plain = {"PLAIN", "", "", nullptr, &cram};
  sasl_mechanism login = {"LOGIN", "", "", nullptr, &plain};
  const unsigned char cookie[16] = {0x00, 0x01, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                    0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  str out = {};
  ASSERT_TRUE(greet({&login, 321, 7, cookie}, &out));
  EXPECT_EQ(
      "VERSION\t1\t2\nMECH\tLOGIN\tplaintext\nMECH\tPLAIN\tplaintext\n"
      "MECH\tCRAM-MD5\tdictionary\tactive\nSPID\t321\nCUID\t7\n"
      "COOKIE\t00012233445566778899aabbccddeeff\nDONE\n",
      std::string(out.s, out.len));
  str_truncate(&out, 0);
  ASSERT_TRUE(greet({nullptr, 1, 2, cookie}, &out));
  EXPECT_EQ("VERSION\t1\t2\nSPID\t1\nCUID\t2\nCOOKIE\t00012233445566778899aabbccddeeff\nDONE\n",
            std::string(out.s, out.len));
  str_free(&out);
}

// PLAIN gives the middle field, so "admin\0tim\0pw" is tim; LOGIN gives everything up to a NUL, if
// there is one; CRAM-MD5 gives what stands before the space. A PLAIN or CRAM-MD5 message without
// its separators gives an empty account, as does an unknown mechanism.
TEST(AuthdClaimedAccount, EachMechanism) {
  const struct {
    const char* mechanism;
    std::string response;
    std::string account;
  } cases[] = {
      {"PLAIN", std::string("\0tim\0pw", 7), "tim"},
      {"PLAIN", std::string("admin\0tim\0pw", 12), "tim"},
      {"plain", std::string("\0tim\0", 5), "tim"},
      {"PLAIN", std::string("tim\0pw", 6), ""},
      {"PLAIN", "tim", ""},
      {"LOGIN", "tim@example.org", "tim@example.org"},
      {"LOGIN", std::string("tim\0x", 5), "tim"},
      {"CRAM-MD5", "tim 0123456789abcdef0123456789abcdef", "tim"},
      {"CRAM-MD5", "timdigest", ""},
      {"GSSAPI", "tim", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.account, claimed_account(c.mechanism, c.response))
        << c.mechanism << " " << c.response;
}

// The whole text has to be digits, from 1 to 2147483647, the largest signed 32-bit number. The
// other cases give -1, and so does a null pointer.
TEST(AuthdSettings, Budget) {
  const struct {
    const char* text;
    int64_t ms;
  } cases[] = {{"1", 1},
               {"60000", 60000},
               {"2147483647", 2147483647},
               {"2147483648", -1},
               {"0", -1},
               {"", -1},
               {"-5", -1},
               {" 5", -1},
               {"5s", -1},
               {"99999999999999999999999", -1}};
  for (const auto& c : cases) EXPECT_EQ(c.ms, parse_budget(c.text)) << c.text;
  EXPECT_EQ(-1, parse_budget(nullptr));
}

}  // namespace
}  // namespace axo::authd
