// Virtual-user records as bytes: every form the module reads, the invalid shapes, and the format
// that it writes.
#include "modules/boxkeep/virtual_user.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

// The value that a "-" in a number field decodes to. Format 1 may spell it out as 4294967295, and
// the text form, which carries no numbers, leaves it in the sixth; the encoder writes it back as
// "-".
constexpr uint32_t kAll = 0xffffffffu;

// The length goes along with the pointer, so NULs inside a record survive. The caller owns the
// result and releases it with str_free. A failed copy is reported but does not end the test.
str make(std::string_view bytes) {
  str s = {};
  EXPECT_TRUE(str_copyb(&s, bytes.data(), static_cast<uint32_t>(bytes.size())));
  return s;
}

// Copies by length, so the NULs between forwards count in a comparison; an unset str gives an
// empty string.
std::string text(const str& s) { return std::string(s.s == nullptr ? "" : s.s, s.len); }

// forwards holds its addresses with one NUL between them and none after the last. n1 to n6 are
// compared with number_1 to number_6.
struct Want {
  std::string password, mailbox, forwards, info;
  uint32_t n1, n2, n3, n4, n5, n6;
  int has_mailbox, enabled;
};

// Decodes `record` into an entry that first held another user's record, so that a field the
// decoder forgets to set shows.
int decode(std::string_view record, virtual_user* u) {
  // The leftovers are chosen to be noticed: numbers 1 to 6, a mailbox, a forward, an info text and
  // enabled 0. A text-form record must then bring number_1 back to 0 and enabled to 1 by itself.
  str stale_name = make("zed");
  str stale = make(
      "\x02\x0a\x01\x08\x00\x00$1$old\0/old/Maildir/\0x@y\0\0old info\0"
      "1\0"
      "2\0"
      "3\0"
      "4\0"
      "5\0"
      "6\0"s);
  EXPECT_EQ(1, virtual_user_decode(u, &stale_name, &stale));
  EXPECT_EQ(0, u->enabled);
  str name = make("bob");
  str data = make(record);
  const int r = virtual_user_decode(u, &name, &data);
  // The callers compare the entry after these are freed, so the decoder has to copy what it keeps
  // and may not point into the name or the record.
  str_free(&stale_name);
  str_free(&stale);
  str_free(&name);
  str_free(&data);
  return r;
}

// Six numbers: -, -, 0, 0, 100, -. The literal is cut before each digit that follows a NUL,
// because "\0100" would be read as the octal escape \010 and a 0. The s suffix keeps the inner
// NULs.
const std::string kNumbers =
    "-\0-\0"
    "0\0"
    "0\0"
    "100\0-\0"s;

// Format 2 is the byte 2, pairs of flag code and value up to a NUL code, password, mailbox,
// forwards up to an empty one, info and six numbers, each text ended by NUL. In the first case
// 0x0a is 1 and 0x08, the enabled flag, is 0. has_mailbox comes from the mailbox text, not from
// 0x0a: a record without flags gets 1, and one with 0x0a set but no mailbox gets 0. When adding
// records, cut the literal where a hex digit follows a \x escape, which would swallow it.
TEST(VirtualUser, DecodesEveryForm) {
  const struct {
    const char* name;
    std::string record;
    Want want;
  } cases[] = {
      {"format 2, both flags",
       "\x02\x0a\x01\x08\x00\x00$0$pw\0./Maildir/\0\0\0"s + kNumbers,
       {"$0$pw", "./Maildir/", "", "", kAll, kAll, 0, 0, 100, kAll, 1, 0}},
      {"format 2, flags in the other order, enabled 1",
       "\x02\x08\x01\x0a\x01\x00$1$salt$h\0Maildir/\0\0info text\0"
       "1\0"
       "2\0"
       "3\0"
       "4\0"
       "5\0"
       "6\0"s,
       {"$1$salt$h", "Maildir/", "", "info text", 1, 2, 3, 4, 5, 6, 1, 1}},
      {"format 2, no flags: enabled",
       "\x02\x00pw\0Maildir/\0\0\0"s + kNumbers,
       {"pw", "Maildir/", "", "", kAll, kAll, 0, 0, 100, kAll, 1, 1}},
      {"format 2, only the mailbox flag: enabled",
       "\x02\x0a\x01\x00pw\0Maildir/\0\0\0"s + kNumbers,
       {"pw", "Maildir/", "", "", kAll, kAll, 0, 0, 100, kAll, 1, 1}},
      {"format 2, mailbox flag 1 but no mailbox",
       "\x02\x0a\x01\x08\x01\x00pw\0\0a@b\0c@d\0\0\0"s + kNumbers,
       {"pw", "", "a@b\0c@d"s, "", kAll, kAll, 0, 0, 100, kAll, 0, 1}},
      {"format 2, enabled value kept as it stands",
       "\x02\x08\x07\x00pw\0\0\0\0"s + kNumbers,
       {"pw", "", "", "", kAll, kAll, 0, 0, 100, kAll, 0, 7}},
      {"format 1",
       "\x01pw\0/var/mail/bob\0x@y\0\0i\0"
       "0\0"
       "0\0"
       "0\0"
       "0\0"
       "0\0"
       "4294967295\0"s,
       {"pw", "/var/mail/bob", "x@y", "i", 0, 0, 0, 0, 0, kAll, 1, 1}},
      {"text form, mailbox",
       ":secret:./Maildir/",
       {"secret", "./Maildir/", "", "", 0, 0, 0, 0, 0, kAll, 1, 1}},
      {"text form, absolute mailbox",
       "::/srv/mail/bob",
       {"", "/srv/mail/bob", "", "", 0, 0, 0, 0, 0, kAll, 1, 1}},
      {"text form, forwards",
       ":secret:&a@x.test,b@y.test",
       {"secret", "", "a@x.test\0b@y.test"s, "", 0, 0, 0, 0, 0, kAll, 0, 1}},
      {"text form, one forward without &",
       ":pw:a@x.test",
       {"pw", "", "a@x.test", "", 0, 0, 0, 0, 0, kAll, 0, 1}},
      {"text form, password with a colon after it",
       ":pw:./a:b",
       {"pw", "./a:b", "", "", 0, 0, 0, 0, 0, kAll, 1, 1}},
      {"text form, nothing after", ":pw:", {"pw", "", "", "", 0, 0, 0, 0, 0, kAll, 0, 1}},
  };
  for (const auto& c : cases) {
    virtual_user u = {};
    ASSERT_EQ(1, decode(c.record, &u)) << c.name;
    EXPECT_EQ("bob", text(u.name)) << c.name;
    EXPECT_EQ(c.want.password, text(u.password)) << c.name;
    EXPECT_EQ(c.want.mailbox, text(u.mailbox)) << c.name;
    EXPECT_EQ(c.want.forwards, text(u.forwards)) << c.name;
    EXPECT_EQ(c.want.info, text(u.info)) << c.name;
    const uint32_t got[] = {u.number_1, u.number_2, u.number_3, u.number_4, u.number_5, u.number_6};
    const uint32_t want[] = {c.want.n1, c.want.n2, c.want.n3, c.want.n4, c.want.n5, c.want.n6};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(want[i], got[i]) << c.name << ", number " << i + 1;
    EXPECT_EQ(c.want.has_mailbox, u.has_mailbox) << c.name;
    EXPECT_EQ(c.want.enabled, u.enabled) << c.name;
    virtual_user_free(&u);
  }
}

TEST(VirtualUser, RejectsInvalidShapes) {
  // The first valid record of the test above, so that a case built from it is wrong in just the
  // one way its name tells. The number limit is traced by 4294967296, one more than the 4294967295
  // that format 1 accepts.
  const std::string good = "\x02\x0a\x01\x08\x00\x00$0$pw\0./Maildir/\0\0\0"s + kNumbers;
  const struct {
    const char* name;
    std::string record;
  } cases[] = {
      {"empty", ""},
      {"unknown format", "\x03" + good.substr(1)},
      {"format 0", "\0pw\0"s},
      {"last NUL missing", good.substr(0, good.size() - 1)},
      {"one byte after the numbers", good + "x"},
      {"one NUL after the numbers", good + "\0"s},
      {"flag code 0x09", "\x02\x09\x01\x00pw\0\0\0\0"s + kNumbers},
      {"flag code without value", "\x02\x08"s},
      {"version only", "\x02"s},
      {"flags never end", "\x02\x08\x00"s},
      {"only the password", "\x02\x00pw\0"s},
      {"forwards never end", "\x02\x00pw\0mb\0a@b\0"s},
      {"no info", "\x02\x00pw\0mb\0\0"s},
      {"five numbers",
       "\x02\x00pw\0mb\0\0\0"
       "1\0"
       "2\0"
       "3\0"
       "4\0"
       "5\0"s},
      {"seven numbers",
       "\x02\x00pw\0mb\0\0\0"
       "1\0"
       "2\0"
       "3\0"
       "4\0"
       "5\0"
       "6\0"
       "7\0"s},
      {"empty number",
       "\x02\x00pw\0mb\0\0\0"
       "1\0"
       "2\0"
       "\0"
       "4\0"
       "5\0"
       "6\0"s},
      {"signed number",
       "\x02\x00pw\0mb\0\0\0"
       "1\0"
       "2\0"
       "+3\0"
       "4\0"
       "5\0"
       "6\0"s},
      {"number with a letter",
       "\x02\x00pw\0mb\0\0\0"
       "1\0"
       "2\0"
       "3a\0"
       "4\0"
       "5\0"
       "6\0"s},
      {"two dashes",
       "\x02\x00pw\0mb\0\0\0"
       "--\0"
       "2\0"
       "3\0"
       "4\0"
       "5\0"
       "6\0"s},
      {"number above 32 bits",
       "\x02\x00pw\0mb\0\0\0"
       "4294967296\0"
       "2\0"
       "3\0"
       "4\0"
       "5\0"
       "6\0"s},
      {"format 1 cut short", "\x01pw\0mb\0"s},
      {"text form without a second colon", ":password-only"},
      {"text form of a colon alone", ":"},
  };
  for (const auto& c : cases) {
    virtual_user u = {};
    EXPECT_EQ(0, decode(c.record, &u)) << c.name;
    // A refused record still leaves an entry to free, since decode() had filled it with the
    // earlier user's record first.
    virtual_user_free(&u);
  }
}

// The entry has no name: the record does not hold one, and the decoder is given it separately.
// Numbers 2 to 4 stay 0 from the initialiser and are written as "0", while kAll becomes "-".
TEST(VirtualUser, EncodesFormat2) {
  virtual_user u = {};
  ASSERT_TRUE(str_copys(&u.password, "$0$pw"));
  ASSERT_TRUE(str_copys(&u.mailbox, "./Maildir/"));
  ASSERT_TRUE(str_copyb(&u.forwards, "a\0b", 3));
  ASSERT_TRUE(str_copys(&u.info, "i"));
  u.number_1 = kAll;
  u.number_5 = 100;
  u.number_6 = 7;
  u.has_mailbox = 1;
  u.enabled = 1;
  str out = {};
  ASSERT_EQ(1, virtual_user_encode(&u, &out));
  EXPECT_EQ(
      "\x02\x0a\x01\x08\x01\x00$0$pw\0./Maildir/\0a\0b\0\0i\0-\0"
      "0\0"
      "0\0"
      "0\0"
      "100\0"
      "7\0"s,
      text(out));

  // No forwards: one NUL ends the empty list. Flags follow the entry.
  str_truncate(&u.forwards, 0);
  // has_mailbox stays 1 while the mailbox is emptied, and the 0x0a flag is still expected to be 0:
  // the encoder goes by the mailbox text. The same out is passed again, so encoding must replace
  // the old bytes and not add to them.
  str_truncate(&u.mailbox, 0);
  u.enabled = 0;
  ASSERT_EQ(1, virtual_user_encode(&u, &out));
  EXPECT_EQ(
      "\x02\x0a\x00\x08\x00\x00$0$pw\0\0\0i\0-\0"
      "0\0"
      "0\0"
      "0\0"
      "100\0"
      "7\0"s,
      text(out));

  // What could not read back the same is refused.
  const struct {
    // Each spoiled field would move the borders of the fields after it. The password "pw\0x" would
    // read back as the password pw and the mailbox x, and an empty address would end the forwards
    // list early.
    const char* name;
    void (*spoil)(virtual_user*);
  } refused[] = {
      {"NUL in the password", [](virtual_user* v) { (void)str_catb(&v->password, "\0x", 2); }},
      {"NUL in the mailbox", [](virtual_user* v) { (void)str_copyb(&v->mailbox, "a\0b", 3); }},
      {"NUL in the info", [](virtual_user* v) { (void)str_copyb(&v->info, "\0", 1); }},
      {"empty address inside", [](virtual_user* v) { (void)str_copyb(&v->forwards, "a\0\0b", 4); }},
      {"empty address last", [](virtual_user* v) { (void)str_copyb(&v->forwards, "a\0", 2); }},
  };
  for (const auto& c : refused) {
    virtual_user v = {};
    ASSERT_TRUE(str_copys(&v.password, "pw"));
    c.spoil(&v);
    EXPECT_EQ(0, virtual_user_encode(&v, &out)) << c.name;
    virtual_user_free(&v);
  }
  str_free(&out);
  virtual_user_free(&u);
  // Freeing also resets the entry: number_5 was 100, so the 0 shows that plain numbers are cleared
  // along with the pointers.
  EXPECT_EQ(nullptr, u.password.s);
  EXPECT_EQ(0u, u.number_5);
}

// Whatever was decoded encodes to a record that decodes to the same entry.
TEST(VirtualUser, RoundTrips) {
  // Inputs in all three forms, though the encoder writes only format 2, so its bytes are not
  // compared with the input. ":pw:&a@b,c@d" comes back with the flags 0x0a 0 and 0x08 1, an empty
  // mailbox, two forwards, five zeros and a "-".
  const std::string records[] = {
      "\x02\x0a\x01\x08\x00\x00$0$pw\0./Maildir/\0\0\0"s + kNumbers,
      "\x02\x08\x01\x00$1$ab$cd\0\0x@y\0z@w\0\0info\0"
      "1\0"
      "2\0"
      "3\0"
      "4\0"
      "5\0"
      "6\0"s,
      "\x02\x00pw\0mb\0\0\0"s + kNumbers,
      "\x01pw\0/abs\0\0\0"s + kNumbers,
      ":pw:&a@b,c@d",
      ":pw:./Maildir/",
      "\x02\x08\x02\x00pw\0\0\0\0"s + kNumbers,
  };
  for (const std::string& record : records) {
    virtual_user first = {}, second = {};
    ASSERT_EQ(1, decode(record, &first)) << record;
    str encoded = {};
    ASSERT_EQ(1, virtual_user_encode(&first, &encoded)) << record;
    str name = make("bob");
    ASSERT_EQ(1, virtual_user_decode(&second, &name, &encoded)) << record;
    EXPECT_EQ(text(first.password), text(second.password)) << record;
    EXPECT_EQ(text(first.mailbox), text(second.mailbox)) << record;
    EXPECT_EQ(text(first.forwards), text(second.forwards)) << record;
    EXPECT_EQ(text(first.info), text(second.info)) << record;
    // Only the first and last numbers are compared here; a change in the four between them would
    // show when the two encodings are compared below.
    EXPECT_EQ(first.number_1, second.number_1) << record;
    EXPECT_EQ(first.number_6, second.number_6) << record;
    EXPECT_EQ(first.has_mailbox, second.has_mailbox) << record;
    // The last record has enabled 2, which must come through as 2 and not be flattened to 1.
    EXPECT_EQ(first.enabled, second.enabled) << record;
    // Encoding again gives the same bytes.
    str again = {};
    ASSERT_EQ(1, virtual_user_encode(&second, &again));
    EXPECT_EQ(text(encoded), text(again)) << record;
    for (str* s : {&encoded, &again, &name}) str_free(s);
    virtual_user_free(&first);
    virtual_user_free(&second);
  }
}

}  // namespace
