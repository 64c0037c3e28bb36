// Dictionaries: the line syntax as a table, loading lists and maps from files.
#include <errno.h>
#include <gtest/gtest.h>

#include <string>

#include "axo/nub.h"
#include "tests/support/testkit.h"
#include "util/dict_line.h"

namespace {

using axo::test::TempDir;
using axo::test::write_file;
using axo::util::dict_parse_line;
using axo::util::DictLine;

// With separator 0 the whole trimmed line is the key; otherwise the first separator splits it and
// both sides are trimmed, so later separators stay in the value. Either side may be empty, but a
// line without the separator is malformed.
TEST(DictLine, Syntax) {
  const struct {
    const char* line;
    char sep;
    DictLine kind;
    const char* key;
    const char* value;
  } cases[] = {
      {"", ':', DictLine::kSkip, "", ""},
      {" \t\r", 0, DictLine::kSkip, "", ""},
      {"# a:b", ':', DictLine::kSkip, "", ""},
      {"  #x", 0, DictLine::kSkip, "", ""},
      {"a.b", 0, DictLine::kEntry, "a.b", ""},
      {" a b\r", 0, DictLine::kEntry, "a b", ""},
      {"a:b:c", 0, DictLine::kEntry, "a:b:c", ""},
      {"v.test:pre", ':', DictLine::kEntry, "v.test", "pre"},
      {" v.test : pre-x:y \r", ':', DictLine::kEntry, "v.test", "pre-x:y"},
      {"v.test:", ':', DictLine::kEntry, "v.test", ""},
      {":pre", ':', DictLine::kEntry, "", "pre"},
      {"no separator", ':', DictLine::kMalformed, "", ""},
  };
  for (const auto& c : cases) {
    std::string_view key, value;
    ASSERT_EQ(c.kind, dict_parse_line(c.line, c.sep, &key, &value)) << '"' << c.line << '"';
    // Key and value are compared for entries only; the empty columns of the other rows are not
    // checked.
    if (c.kind != DictLine::kEntry) continue;
    EXPECT_EQ(c.key, key) << c.line;
    EXPECT_EQ(c.value, value) << c.line;
  }
}

// Key transform handed to the loaders. find does not apply it, so lookups must already be in lower
// case.
int lower(str* s) {
  str_lower(s);
  return 1;
}

// The temporary key is freed before returning, so the entry must not depend on it. Use the result
// before the dictionary is freed.
const dict_entry* find(const dict& d, const std::string& key) {
  str k = {};
  EXPECT_TRUE(str_copyb(&k, key.data(), key.size()));
  const dict_entry* e = dict_get(&d, &k);
  str_free(&k);
  return e;
}

// For map entries only, whose data is a str; the entry must not be null.
std::string value_of(const dict_entry* e) {
  const str* v = static_cast<const str*>(e->data);
  return std::string(v->s, v->len);
}

TEST(Dict, LoadListAndMap) {
  TempDir dir;
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "Host" + std::to_string(i) + ".Example\n";
  write_file(dir / "list", "# local domains\nFoo.BAR\n\n" + many + "last-without-newline");
  dict list = {};
  ASSERT_EQ(1, dict_load_list(&list, (dir / "list").c_str(), 1, lower));
  // The 1000 hosts, Foo.BAR and the unterminated last line; the comment and the blank line add
  // nothing.
  EXPECT_EQ(1002u, list.count);
  EXPECT_NE(nullptr, find(list, "foo.bar"));
  EXPECT_NE(nullptr, find(list, "host999.example"));
  EXPECT_NE(nullptr, find(list, "last-without-newline"));
  EXPECT_EQ(nullptr, find(list, "Foo.BAR"));
  EXPECT_EQ(nullptr, find(list, ""));
  dict_free(&list, nullptr);
  // A freed dictionary must still answer lookups, as an empty one.
  EXPECT_EQ(nullptr, find(list, "foo.bar"));

  // The first and third lines have the same key once lowered, so three lines give two entries. The
  // transform leaves the value's case alone.
  write_file(dir / "map", "V.Test:MixedCase\n.test:wild\nv.test:second\n");
  dict map = {};
  ASSERT_EQ(1, dict_load_map(&map, (dir / "map").c_str(), 0, ':', lower, nullptr));
  EXPECT_EQ(2u, map.count);
  ASSERT_NE(nullptr, find(map, "v.test"));
  EXPECT_EQ("MixedCase", value_of(find(map, "v.test")));  // the first line holds
  EXPECT_EQ("wild", value_of(find(map, ".test")));
  dict_free(&map, dict_str_free);
}

TEST(Dict, MissingMalformedAndUnreadableFiles) {
  TempDir dir;
  dict d = {};
  // The third argument says whether the file must exist: with 0 an absent file loads as an empty
  // dictionary, with 1 it fails with ENOENT.
  EXPECT_EQ(1, dict_load_list(&d, (dir / "absent").c_str(), 0, nullptr));
  EXPECT_EQ(0u, d.count);
  errno = 0;
  EXPECT_EQ(0, dict_load_list(&d, (dir / "absent").c_str(), 1, nullptr));
  EXPECT_EQ(ENOENT, errno);

  // One good line does not rescue the load: the second has no separator, so the whole call fails.
  // The dictionary is freed anyway, in case the first line left an entry.
  write_file(dir / "map", "a:1\nbroken line\n");
  errno = 0;
  EXPECT_EQ(0, dict_load_map(&d, (dir / "map").c_str(), 0, ':', nullptr, nullptr));
  EXPECT_EQ(EINVAL, errno);
  dict_free(&d, dict_str_free);

  // A directory opens but cannot be read: a read error, never an empty dictionary.
  errno = 0;
  // Passing 0 excuses only a missing file, not one that fails to read.
  EXPECT_EQ(0, dict_load_list(&d, dir.path().c_str(), 0, nullptr));
  EXPECT_EQ(EISDIR, errno);
  dict_free(&d, nullptr);
}

// An absolute path replaces the base, and a trailing slash survives only when the path brings it.
// Climbing stops at the root: from /home/v, the first two ".." remove v and home, the third has no
// effect, and x gives /x. A relative base stays relative.
TEST(PathMerge, Table) {
  const struct {
    const char* base;
    const char* path;
    const char* merged;
  } cases[] = {
      {"/home/v", "./Maildir/", "/home/v/Maildir/"},
      {"/home/v/", "bob/Maildir", "/home/v/bob/Maildir"},
      {"/home/v", "/var/mail/bob", "/var/mail/bob"},
      {"/home/v", "a//b/./c", "/home/v/a/b/c"},
      {"/home/v", "../w/", "/home/w/"},
      {"/home/v", "../../../x", "/x"},
      {"/home/v", "", "/home/v"},
      {"", "Maildir", "Maildir"},
      {"home/v", "../w", "home/w"},
  };
  for (const auto& c : cases) {
    str s = {};
    ASSERT_TRUE(str_copys(&s, c.base));
    // Merges in place: s holds the base before the call and the result after it.
    ASSERT_TRUE(path_merge(&s, c.path));
    EXPECT_EQ(std::string(c.merged), std::string(s.s, s.len)) << c.base << " + " << c.path;
    str_free(&s);
  }
}

}  // namespace
