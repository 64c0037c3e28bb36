// The filter template and the settings of the LDAP module, as pure functions over text.
#include "modules/ldap/ldap_filter.h"

#include <gtest/gtest.h>

#include <string>

#include "modules/ldap/ldap_config.h"

namespace {

using namespace axo::ldap;

// Expands into a str and copies the result by its length before the buffer is freed. It uses
// EXPECT because ASSERT cannot be used in a function that returns a value.
std::string expand(const std::string& tmpl, const std::string& account,
                   const std::string& domain = "") {
  str out = {};
  EXPECT_TRUE(filter_expand(tmpl, account, domain, &out));
  std::string s(out.s, out.len);
  str_free(&out);
  return s;
}

TEST(LdapFilter, ValuesAreEscaped) {
  const std::string tmpl = "(&(objectClass=posixAccount)(uid=%u))";
  // Each escaped byte becomes a backslash and two lower-case hex digits, so ")(" turns into \29\28
  // and cannot close the item. The backslash is escaped too: an account "a\2a" becomes a\5c2a and
  // is not read as an escaped star. Non-ASCII text is escaped byte by byte.
  const struct {
    const char* name;
    std::string account;
    std::string want;
  } cases[] = {
      {"plain", "joe", "(&(objectClass=posixAccount)(uid=joe))"},
      {"star", "*", "(&(objectClass=posixAccount)(uid=\\2a))"},
      {"closing and a new item", ")(uid=*", "(&(objectClass=posixAccount)(uid=\\29\\28uid=\\2a))"},
      {"backslash", "a\\2a", "(&(objectClass=posixAccount)(uid=a\\5c2a))"},
      {"NUL", std::string("joe\0x", 5), "(&(objectClass=posixAccount)(uid=joe\\00x))"},
      {"non-ASCII", "z\xc3\xb6", "(&(objectClass=posixAccount)(uid=z\\c3\\b6))"},
      {"control byte", "a\nb", "(&(objectClass=posixAccount)(uid=a\\0ab))"},
      {"space and punctuation stay", "a b.c-d@e", "(&(objectClass=posixAccount)(uid=a b.c-d@e))"},
      {"empty", "", "(&(objectClass=posixAccount)(uid=))"},
  };
  for (const auto& c : cases) {
    const std::string got = expand(tmpl, c.account);
    EXPECT_EQ(c.want, got) << c.name;
    // What a request sent can never make the filter fail the grammar.
    EXPECT_EQ(nullptr, filter_check("(&" + got + "(x=%u))")) << c.name;
  }
}

TEST(LdapFilter, Placeholders) {
  EXPECT_EQ("(mail=joe@example.org)", expand("(mail=%u@%d)", "joe", "example.org"));
  // Without a domain, %d expands to nothing and the rest of the template stays.
  EXPECT_EQ("(mail=joe@)", expand("(mail=%u@%d)", "joe"));
  // "%%" gives one percent sign, and the star is escaped only in the value.
  EXPECT_EQ("(|(uid=a\\2a)(note=100%))", expand("(|(uid=%u)(note=100%%))", "a*"));
  EXPECT_EQ("(mail=x\\28@y\\29)", expand("(mail=%u@%d)", "x(", "y)"));
}

// filter_check returns null for a usable template and a message otherwise. Several rows differ in
// one point: a star may follow %u after "=" but not stand after ">=", and an extensible match may
// lack the rule (cn:=) or the attribute (:caseExactMatch:=), but not both.
TEST(LdapFilter, Check) {
  const struct {
    const char* tmpl;
    bool ok;
  } cases[] = {
      {"(uid=%u)", true},
      {"(&(objectClass=posixAccount)(uid=%u))", true},
      {"(|(uid=%u)(mail=%u@%d))", true},
      {"(&(uid=%u)(!(pwdAccountLockedTime=*)))", true},
      {"(&(uid=%u)(|))", true},
      {"(uid=%u*)", true},
      {"(cn:caseExactMatch:=%u)", true},
      {"(cn:dn:2.5.13.5:=%u)", true},
      {"(:caseExactMatch:=%u)", true},
      {"(uidNumber>=%u)", true},
      {"(uid=a\\2a%u)", true},
      {"(1.3.6.1.1.1.1.0=%u)", true},
      {"(cn;lang-en=%u)", true},
      {"", false},
      {"uid=%u", false},
      {"(uid=%u", false},
      {"(uid=%u))", false},
      {"(uid=%u)(cn=x)", false},
      {"(uid=joe)", false},          // no %u: every account the same entry
      {"(mail=%d)", false},          // nor only the domain
      {"(%u=joe)", false},           // a placeholder as the attribute
      {"(uid=%x)", false},           // unknown placeholder
      {"(uid=%u%)", false},          // "%" at the end
      {"(uid=(%u)", false},          // unescaped "("
      {"(uid=\\2%u)", false},        // a backslash without two hex digits
      {"(uidNumber>=*%u)", false},   // "*" where no substring is allowed
      {"(=%u)", false},              // no attribute
      {"(uid~%u)", false},           // no operator
      {"(!(uid=%u)(cn=x))", false},  // "!" takes one filter
      {"(:dn:=%u)", false},          // extensible without attribute or rule
      {"(cn:=%u)", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ok, filter_check(c.tmpl) == nullptr) << c.tmpl;
  std::string deep = "(uid=%u)";
  // Each round adds one level, so the first gives (&(uid=%u)). The result is well formed, and only
  // its depth of 41 filters can be the reason for refusing it; the exact limit is not tested.
  for (int i = 0; i < 40; ++i) deep = "(&" + deep + ")";
  EXPECT_NE(nullptr, filter_check(deep));
}

TEST(LdapConfig, FactMap) {
  FactMap m = default_fact_map();
  // The map is changed in place, on top of the defaults. A quoted value is a literal, an unquoted
  // one names attributes, "|" separates alternatives kept in their order, and blanks after a comma
  // are skipped.
  ASSERT_EQ(nullptr,
            parse_fact_map("username=mail, userid=\"5000\",groupid=\"5000\", "
                           "directory=mailHome|homeDirectory,shell=,mailbox=mailMessageStore",
                           &m));
  EXPECT_EQ("mail", m.source[kUsername].attrs[0]);
  EXPECT_TRUE(m.source[kUserid].is_literal);
  EXPECT_EQ("5000", m.source[kUserid].literal);
  EXPECT_EQ("mailHome", m.source[kDirectory].attrs[0]);
  EXPECT_EQ("homeDirectory", m.source[kDirectory].attrs[1]);
  // An empty value is allowed for the shell and leaves it without a source, while the list below
  // has it refused for userid and directory.
  EXPECT_TRUE(m.source[kShell].empty());
  EXPECT_EQ("gecos", m.source[kRealname].attrs[0]);  // untouched
  EXPECT_EQ("mailMessageStore", m.source[kMailbox].attrs[0]);

  // Among these are an unknown fact, an empty alternative between two bars, four alternatives, and
  // a quote that is never closed.
  for (const char* bad : {"username", "nosuch=uid", "userid=", "directory=", "shell=a b",
                          "shell=a||b", "shell=a|b|c|d", "realname=\"open", "shell=(x)"}) {
    // A fresh map for each string, so that what a failed parse leaves behind cannot affect the
    // next.
    FactMap m2 = default_fact_map();
    EXPECT_NE(nullptr, parse_fact_map(bad, &m2)) << bad;
  }
}

TEST(LdapConfig, Settings) {
  Auth a;
  Tls t;
  int s = 0;
  // A null or empty setting selects the default, here bind; below, StartTLS and 5 seconds.
  EXPECT_EQ(nullptr, parse_auth(nullptr, &a));
  EXPECT_EQ(Auth::kBind, a);
  EXPECT_EQ(nullptr, parse_auth("compare", &a));
  EXPECT_EQ(Auth::kCompare, a);
  // The words are matched with their case, unlike the URI schemes further down.
  EXPECT_NE(nullptr, parse_auth("Compare", &a));
  EXPECT_EQ(nullptr, parse_tls("", &t));
  EXPECT_EQ(Tls::kStartTls, t);
  EXPECT_EQ(nullptr, parse_tls("none", &t));
  EXPECT_EQ(Tls::kNone, t);
  EXPECT_NE(nullptr, parse_tls("tls", &t));
  EXPECT_EQ(nullptr, parse_timeout(nullptr, &s));
  EXPECT_EQ(5, s);
  EXPECT_EQ(nullptr, parse_timeout("30", &s));
  EXPECT_EQ(30, s);
  // The whole text must be a number within the range: "5s" and "1.5" have bytes left over, 0 and
  // 3601 lie outside, and 99999999999 does not fit in a 32-bit int.
  for (const char* bad : {"0", "-1", "1.5", "3601", "99999999999", "5s"})
    EXPECT_NE(nullptr, parse_timeout(bad, &s)) << bad;

  // Each call takes one URI off the front of rest, skipping runs of spaces and tabs; an empty
  // result marks the end of the list.
  std::string_view rest = "  ldap://a  ldaps://b:636\tldapi://%2Frun%2Fs ";
  EXPECT_EQ("ldap://a", next_uri(&rest));
  EXPECT_EQ("ldaps://b:636", next_uri(&rest));
  const std::string_view third = next_uri(&rest);
  // The %2F stays as written; splitting the list does not decode it.
  EXPECT_EQ("ldapi://%2Frun%2Fs", third);
  EXPECT_EQ("", next_uri(&rest));
  EXPECT_EQ(Scheme::kLdapi, scheme_of(third));
  EXPECT_EQ(Scheme::kLdaps, scheme_of("LDAPS://x"));
  EXPECT_EQ(Scheme::kOther, scheme_of("http://x"));
}

}  // namespace
