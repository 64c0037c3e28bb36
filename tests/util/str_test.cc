/*
 * Exercises strings, the piece iterator and the number functions at their edges: embedded NULs,
 * sources inside the destination, positions past the end and values that do not fit. The string
 * tests push one string through a chain of edits, so an expected text depends on the steps before
 * it and they cannot be reordered freely. A small owner frees the string even when a failed ASSERT
 * leaves the test early.
 */
#include <gtest/gtest.h>

#include <string>

#include "axo/nub.h"

namespace {

// Built from the length, so bytes behind an embedded NUL take part in the comparison.
std::string text(const str& s) { return std::string(s.s, s.len); }

struct Str {
  str s{};
  ~Str() { str_free(&s); }
};

TEST(Str, CopyAndAppendKeepNulAndBytes) {
  Str a;
  ASSERT_TRUE(str_copyb(&a.s, "a\0b", 3));
  EXPECT_EQ(std::string("a\0b", 3), text(a.s));
  EXPECT_EQ(0, a.s.s[a.s.len]);
  ASSERT_TRUE(str_cats(&a.s, "cd"));
  ASSERT_TRUE(str_catc(&a.s, '!'));
  ASSERT_TRUE(str_catu(&a.s, 18446744073709551615ull));
  ASSERT_TRUE(str_cati(&a.s, -42));
  ASSERT_TRUE(str_catuw(&a.s, 7, 3, '0'));
  // 3 + 2 + 1 + 20 + 3 + 3 = 32 bytes. The count is spelled out because the literal holds a NUL;
  // the width of 3 pads 7 to 007.
  EXPECT_EQ(std::string("a\0bcd!18446744073709551615-42007", 32), text(a.s));
  ASSERT_TRUE(str_copy3s(&a.s, "x", nullptr, "z"));
  EXPECT_EQ("xz", text(a.s));
  ASSERT_TRUE(str_copy2s(&a.s, "", ""));
  EXPECT_EQ("", text(a.s));
  EXPECT_EQ(0, a.s.s[0]);
}

TEST(Str, AppendToItselfSurvivesGrowth) {
  Str a;
  ASSERT_TRUE(str_copys(&a.s, "abc"));
  // Each round doubles the length, 3 to 3072 in ten. When the buffer moves, the source moves with
  // it, so a pointer taken before the growth would be stale.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(str_cat(&a.s, &a.s));
  EXPECT_EQ(3u << 10, a.s.len);
  EXPECT_EQ("abcabc", text(a.s).substr(0, 6));
  EXPECT_EQ('c', a.s.s[a.s.len - 1]);
}

TEST(Str, SourcesInsideTheStringSurviveGrowth) {
  Str a;
  ASSERT_TRUE(str_copys(&a.s, "abc"));
  const std::string tail(40, 't');
  ASSERT_TRUE(str_copy2s(&a.s, a.s.s, tail.c_str()));
  EXPECT_EQ("abc" + tail, text(a.s));
  // The pieces are wanted in another order than they lie in: writing the tail first would
  // overwrite the "abc" that the last piece still needs.
  ASSERT_TRUE(str_copy3s(&a.s, a.s.s + 3, "-", a.s.s));
  EXPECT_EQ(tail + "-abc" + tail, text(a.s));
  ASSERT_TRUE(str_copys(&a.s, "xy"));
  // The source spans the insertion point: x, then the old "xy", then y. Shifting the tail first
  // moves half of the source.
  ASSERT_TRUE(str_spliceb(&a.s, 1, 0, a.s.s, a.s.len));
  EXPECT_EQ("xxyy", text(a.s));
}

TEST(Str, Edits) {
  Str a;
  // '@' and '[' are the ASCII neighbours of 'A' and 'Z', so a range that is off by one shows here.
  ASSERT_TRUE(str_copys(&a.s, "Hello World, AZaz@["));
  str_lower(&a.s);
  EXPECT_EQ("hello world, azaz@[", text(a.s));
  str_subst(&a.s, 'o', '0');
  EXPECT_EQ("hell0 w0rld, azaz@[", text(a.s));
  str_lcut(&a.s, 6);
  EXPECT_EQ("w0rld, azaz@[", text(a.s));
  ASSERT_TRUE(str_spliceb(&a.s, 0, 5, "planet", 6));
  EXPECT_EQ("planet, azaz@[", text(a.s));
  // Position 100 is past the 14 bytes, so it counts as the end: nothing is removed and "!" is
  // appended.
  ASSERT_TRUE(str_spliceb(&a.s, 100, 3, "!", 1));
  EXPECT_EQ("planet, azaz@[!", text(a.s));
  str_truncate(&a.s, 6);
  EXPECT_EQ("planet", text(a.s));
  str_truncate(&a.s, 60);
  EXPECT_EQ("planet", text(a.s));
  str_lcut(&a.s, 99);
  EXPECT_EQ("", text(a.s));
}

TEST(Str, SearchAndCompare) {
  Str a;
  ASSERT_TRUE(str_copys(&a.s, "a@b@c"));
  EXPECT_EQ(1, str_findnext(&a.s, '@', 0));
  EXPECT_EQ(3, str_findnext(&a.s, '@', 2));
  EXPECT_EQ(-1, str_findnext(&a.s, '@', 4));
  EXPECT_EQ(-1, str_findnext(&a.s, '@', 99));
  EXPECT_EQ(3, str_findprev(&a.s, '@', 99));
  EXPECT_EQ(1, str_findprev(&a.s, '@', 2));
  EXPECT_EQ(-1, str_findprev(&a.s, '@', 0));
  EXPECT_EQ(0, str_diffs(&a.s, "a@b@c"));
  EXPECT_LT(str_diffs(&a.s, "a@b@c@"), 0);
  EXPECT_GT(str_diffs(&a.s, "a@b"), 0);
  EXPECT_LT(str_diffs(&a.s, "b"), 0);
}

TEST(StrIter, Pieces) {
  // A separator ends a piece. One at the end therefore adds no empty piece, while a leading or
  // doubled one does.
  const struct {
    const char* input;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", {}}, {"one", {"one"}}, {"a,b,,c", {"a", "b", "", "c"}}, {"a,", {"a"}}, {",a", {"", "a"}},
  };
  for (const auto& c : cases) {
    Str s;
    ASSERT_TRUE(str_copys(&s.s, c.input));
    std::vector<std::string> got;
    striter it;
    for (striter_start(&it, &s.s, ','); striter_valid(&it); striter_advance(&it))
      got.emplace_back(it.startptr, it.len);
    EXPECT_EQ(c.pieces, got) << c.input;
  }
}

TEST(Numbers, FormatAndParse) {
  char buf[20];
  EXPECT_EQ(1u, fmt_udec(buf, 0));
  EXPECT_EQ('0', buf[0]);
  // With a null buffer only the digits are counted.
  EXPECT_EQ(20u, fmt_udec(nullptr, 18446744073709551615ull));
  EXPECT_EQ(3u, fmt_udec(buf, 100));
  EXPECT_EQ("100", std::string(buf, 3));

  const struct {
    const char* text;
    size_t used;
    uint64_t value;
  } cases[] = {
      {"123", 3, 123},
      {"42:x", 2, 42},
      {"", 0, 7},
      {"x1", 0, 7},
      {"18446744073709551615", 20, 18446744073709551615ull},
      {"18446744073709551616", 0, 7},  // does not fit: nothing taken
  };
  for (const auto& c : cases) {
    // 7 is a marker: when no digits are taken, the variable must keep it.
    uint64_t v = 7;
    EXPECT_EQ(c.used, static_cast<size_t>(strtou(c.text, &v) - c.text)) << c.text;
    EXPECT_EQ(c.value, v) << c.text;
  }
}

}  // namespace
