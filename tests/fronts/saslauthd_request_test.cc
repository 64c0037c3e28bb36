// The password-check socket's counted strings, and its replies.
#include "fronts/saslauthd/saslauthd_request.h"

#include <gtest/gtest.h>

#include <string>

#include "axo/protocol.h"
#include "fronts/saslauthd/saslauthd_connection.h"

namespace axo::saslauthd {
namespace {

std::string counted(const std::string& s) {
  return std::string(1, static_cast<char>(s.size() >> 8)) +
         std::string(1, static_cast<char>(s.size() & 0xFF)) + s;
}

TEST(SaslauthdRequest, Parse) {
  const std::string whole =
      counted("tim") + counted("secret") + counted("smtp") + counted("example.org");
  Request r;
  ASSERT_EQ(Parse::kComplete, parse_request(whole, &r));
  EXPECT_EQ("tim", r.login);
  EXPECT_EQ("secret", r.password);
  EXPECT_EQ("smtp", r.service);
  EXPECT_EQ("example.org", r.realm);
  // Every shorter prefix asks for more.
  for (size_t n = 0; n < whole.size(); ++n)
    EXPECT_EQ(Parse::kIncomplete, parse_request(whole.substr(0, n), &r)) << n;
  // What follows the fourth string is not ours.
  // The views point into the bytes parsed, which must outlive them.
  const std::string followed = whole + "more";
  EXPECT_EQ(Parse::kComplete, parse_request(followed, &r));
  EXPECT_EQ("example.org", r.realm);

  const std::string empties = counted("") + counted("") + counted("") + counted("");
  ASSERT_EQ(Parse::kComplete, parse_request(empties, &r));
  EXPECT_TRUE(r.login.empty() && r.password.empty() && r.service.empty() && r.realm.empty());

  const std::string nul =
      counted(std::string("ti\0m", 4)) + counted("pw") + counted("") + counted("");
  ASSERT_EQ(Parse::kComplete, parse_request(nul, &r));
  EXPECT_EQ(std::string("ti\0m", 4), r.login);
}

TEST(SaslauthdRequest, OverlongStringsAreMalformed) {
  Request r;
  const std::string longest(kFieldMax, 'a');
  EXPECT_EQ(
      Parse::kComplete,
      parse_request(counted(longest) + counted(longest) + counted(longest) + counted(longest), &r));
  const std::string over(kFieldMax + 1, 'a');
  // Refused on its length alone, before its bytes come.
  EXPECT_EQ(Parse::kMalformed, parse_request(counted(over).substr(0, 2), &r));
  EXPECT_EQ(Parse::kMalformed, parse_request(counted("tim") + counted(over), &r));
  EXPECT_EQ(Parse::kMalformed, parse_request(std::string("\xff\xff", 2), &r));
}

TEST(SaslauthdRequest, Replies) {
  const struct {
    const char* name;
    const Verdict& verdict;
    std::string bytes;
  } cases[] = {
      {"accepted", verdict_of(0), counted("OK")},
      {"refused", verdict_of(ERR_PERMANENT), counted("NO authentication failed")},
      {"no verdict", verdict_of(ERR_IO), counted("NO temporary failure, try again later")},
      {"bad configuration", verdict_of(ERR_CONFIG),
       counted("NO temporary failure, try again later")},
      {"malformed", malformed_verdict(), counted("NO malformed request")},
  };
  str out = {};
  for (const auto& c : cases) {
    ASSERT_TRUE(encode_reply(c.verdict, &out)) << c.name;
    EXPECT_EQ(c.bytes, std::string(out.s, out.len)) << c.name;
  }
  str_free(&out);
}

// No account can match an empty login or password: refused without asking a module (the module
// list names nothing that could answer).
TEST(SaslauthdRequest, EmptyLoginOrPasswordIsRefused) {
  EXPECT_EQ(ERR_PERMANENT, check("/nonexistent/module", Request{"tim", "", "smtp", ""}));
  EXPECT_EQ(ERR_PERMANENT, check("/nonexistent/module", Request{"", "pw", "smtp", ""}));
}

std::string take(str* out) {
  std::string s(out->s != nullptr ? out->s : "", out->len);
  str_truncate(out, 0);
  return s;
}

// A connection answers once its request is whole, however the bytes come; the module list names
// nothing that answers, so a whole request gets the temporary failure.
TEST(SaslauthdConnection, AnswersOnceTheRequestIsWhole) {
  const char* const modules = "axo-local:/nonexistent/socket";
  const std::string request = counted("tim") + counted("pw") + counted("smtp") + counted("");
  str out = {};
  for (size_t have = 0; have < request.size(); ++have) {
    EXPECT_FALSE(answer(modules, std::string_view(request).substr(0, have), false, &out)) << have;
    EXPECT_EQ(0u, out.len) << have;
  }
  EXPECT_TRUE(answer(modules, request + "more", false, &out));
  EXPECT_EQ(counted("NO temporary failure, try again later"), take(&out));

  EXPECT_TRUE(answer(modules, std::string("\x04\x01", 2), false, &out));
  EXPECT_EQ(counted("NO malformed request"), take(&out));

  // The client ended its side with its request begun, or having sent nothing (a probe).
  EXPECT_TRUE(answer(modules, counted("tim"), true, &out));
  EXPECT_EQ(counted("NO malformed request"), take(&out));
  EXPECT_FALSE(answer(modules, "", true, &out));
  EXPECT_EQ(0u, out.len);
  str_free(&out);
}

}  // namespace
}  // namespace axo::saslauthd
