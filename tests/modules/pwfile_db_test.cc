/*
 * These tables check the three steps that turn one line of a password file into a record. line_of
 * takes the line feed off, match_line compares the account with the first field and cuts off the
 * name and the password, and parse_rest splits what is left into ids and texts. The pieces found
 * are views into the caller's string, so the tests also measure where pieces end, by pointer
 * distance from the start of the input. Outputs are filled with marker values first, which shows
 * whether a failed call wrote to them.
 */
#include "modules/pwfile/pwfile_db.h"

#include <gtest/gtest.h>

#include <string>

#include "axo/protocol.h"

namespace {

using axo::pwfile::AccountLine;
using axo::pwfile::Match;
using axo::pwfile::match_line;
using axo::pwfile::parse_rest;
using axo::pwfile::Record;

TEST(PwfileDb, LineOf) {
  const struct {
    // Only the line feed goes: "sh\r\n" keeps its carriage return, and a last line without a line
    // feed comes back whole.
    std::string read, want;
  } cases[] = {{"a:b\n", "a:b"}, {"last", "last"}, {"sh\r\n", "sh\r"}, {"\n", ""}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(c.want, axo::pwfile::line_of(c.read)) << c.read;
}

// kOther means that the line belongs to somebody else. kUnusable means that the name fits but no
// password can be taken from the line, because it is empty or has no ':' after it.
TEST(PwfileDb, MatchLine) {
  const std::string full = "joe:pw:1:2:J:/h:/s";
  const struct {
    const char* name;
    std::string line, account;
    Match want;
    // Left out, and so empty, in the cases that find nothing; the loop does not compare them
    // there.
    std::string spelt, password, rest;
  } cases[] = {
      {"exact", full, "joe", Match::kFound, "joe", "pw", "1:2:J:/h:/s"},
      {"letter case", "JoE:pw:1:2:J:/h:/s", "jOe", Match::kFound, "JoE", "pw", "1:2:J:/h:/s"},
      {"two fields", "joe:pw", "joe", Match::kUnusable},
      {"two fields ending in ':'", "joe:pw:", "joe", Match::kFound, "joe", "pw", ""},
      {"empty password", "joe::1:2:J:/h:/s", "joe", Match::kUnusable},
      {"name and ':' only", "joe:", "joe", Match::kUnusable},
      {"account is a prefix of the name", "joey:pw:1:2:J:/h:/s", "joe", Match::kOther},
      {"name is a prefix of the account", full, "jo", Match::kOther},
      {"account longer than the line", "joe", "joe", Match::kOther},
      {"other name", full, "ann", Match::kOther},
      {"only A to Z fold", "a`b:pw:1:2:J:/h:/s", "a@b", Match::kOther},
      {"non-ASCII letters do not fold", "\xc3\x89ve:pw:1:2::/h:", "\xc3\xa9ve", Match::kOther},
      {"comment line", "#joe:pw:1:2:J:/h:/s", "joe", Match::kOther},
      {"comment named exactly", "#joe:pw:1:2:J:/h:/s", "#joe", Match::kFound, "#joe", "pw",
       "1:2:J:/h:/s"},
      {"blank line", "", "joe", Match::kOther},
      // With the fields shifted by one, the user id would become the stored password.
      {"account holding ':'", "joe:*:1000:1000::/home/joe:/bin/sh:x", "joe:*", Match::kOther},
      {"name before a NUL in the account", "jo:pw:1:2:J:/h:/s", std::string("jo\0x", 4),
       Match::kOther},
  };
  for (const auto& c : cases) {
    AccountLine found{"untouched", "untouched", "untouched"};
    EXPECT_EQ(c.want, match_line(c.line, c.account, &found)) << c.name;
    if (c.want != Match::kFound) {
      EXPECT_EQ("untouched", found.name) << c.name;
      continue;
    }
    EXPECT_EQ(c.spelt, found.name) << c.name;
    EXPECT_EQ(c.password, found.password) << c.name;
    EXPECT_EQ(c.rest, found.rest) << c.name;
    // The caller cuts the line in place: each piece must end at a separator or at the end.
    for (std::string_view piece : {found.name, found.password}) {
      // In "joe:pw:1:2:J:/h:/s" the password starts at offset 4 and is 2 long, so end is 6, the
      // second ':'.
      const size_t end = static_cast<size_t>(piece.data() - c.line.data()) + piece.size();
      EXPECT_EQ(':', c.line[end]) << c.name;
    }
  }
}

// The real name stops at the first comma of its own field, and the shell takes everything after
// the sixth field, further ':' included. An empty id counts as 0, but a blank or a sign without
// digits is an error.
TEST(PwfileDb, ParseRest) {
  const struct {
    const char* name;
    std::string rest;
    int want;
    uint64_t uid, gid;
    std::string realname, directory, shell;
  } cases[] = {
      {"all fields", "1000:100:Joe Bloggs,Room 1,555:/home/joe:/bin/sh", 0, 1000, 100, "Joe Bloggs",
       "/home/joe", "/bin/sh"},
      {"comma only in a later field", "1:2:Joe:/home/a,b:/bin/a,b", 0, 1, 2, "Joe", "/home/a,b",
       "/bin/a,b"},
      {"empty real name and shell", "1:2:::", 0, 1, 2, "", "", ""},
      {"shell holding ':'", "1:2:J:/h:/bin/sh:-c:x", 0, 1, 2, "J", "/h", "/bin/sh:-c:x"},
      {"carriage return kept", "1:2:J:/h:/bin/sh\r", 0, 1, 2, "J", "/h", "/bin/sh\r"},
      {"empty user id", ":7:J:/h:/s", 0, 0, 7, "J", "/h", "/s"},
      {"empty group id", "7::J:/h:/s", 0, 7, 0, "J", "/h", "/s"},
      {"blanks and plus as strtoul takes them", " 7:\t+8:J:/h:/s", 0, 7, 8, "J", "/h", "/s"},
      {"largest id", "18446744073709551615:0:J:/h:/s", 0, UINT64_MAX, 0, "J", "/h", "/s"},
      {"six fields", "1:2:J:/h", ERR_CONFIG},
      {"five fields", "1:2:J", ERR_CONFIG},
      {"no fields", "", ERR_CONFIG},
      {"user id not a number", "1x:2:J:/h:/s", ERR_CONFIG},
      {"group id not a number", "1:staff:J:/h:/s", ERR_CONFIG},
      {"blank id without digits", " :2:J:/h:/s", ERR_CONFIG},
      {"sign without digits", "+:2:J:/h:/s", ERR_CONFIG},
      {"negative id", "-1:2:J:/h:/s", ERR_CONFIG},
      {"id too large", "18446744073709551616:2:J:/h:/s", ERR_CONFIG},
  };
  for (const auto& c : cases) {
    // No case expects an id of 99, so a value left alone cannot pass for a parsed one.
    Record r{99, 99, "untouched", "untouched", "untouched"};
    EXPECT_EQ(c.want, parse_rest(c.rest, &r)) << c.name;
    if (c.want != 0) {
      EXPECT_EQ(99u, r.userid) << c.name;
      EXPECT_EQ("untouched", r.realname) << c.name;
      continue;
    }
    EXPECT_EQ(c.uid, r.userid) << c.name;
    EXPECT_EQ(c.gid, r.groupid) << c.name;
    EXPECT_EQ(c.realname, r.realname) << c.name;
    EXPECT_EQ(c.directory, r.directory) << c.name;
    EXPECT_EQ(c.shell, r.shell) << c.name;
    // The last piece ends the line; the others end at a separator that the caller may cut.
    for (std::string_view piece : {r.realname, r.directory}) {
      // An empty piece must still point into the line: in "1:2:::" the real name is the empty view
      // at offset 4, where a ':' stands.
      const size_t end = static_cast<size_t>(piece.data() - c.rest.data()) + piece.size();
      EXPECT_TRUE(c.rest[end] == ':' || c.rest[end] == ',') << c.name;
    }
    EXPECT_EQ(c.rest.data() + c.rest.size(), r.shell.data() + r.shell.size()) << c.name;
  }
}

}  // namespace
