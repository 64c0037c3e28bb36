// str: malloc-backed byte strings. Growth rounds up so that appends stay amortised; a failed
// allocation leaves the string unchanged and reports 0.
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "axo/nub.h"

namespace {

// Keeps a byte string, its length and a closing NUL in one growing block. Copies and appends go
// through put, which gets room from reserve, writes at an offset and sets length and NUL;
// str_copy3s and str_spliceb run under guarded, so their sources may lie in the destination too. A
// zeroed str is a valid empty one with null storage, and str_free returns it to that state. The
// striter functions walk pieces in place, so the str must not change meanwhile.
constexpr uint32_t kMaxLen = 0xFFFFFFF0u;

// True when `p` points into the string's storage.
bool inside(const str* s, const char* p) {
  return s->s != nullptr && p >= s->s && p < s->s + s->size;
}

// Makes room for `need` bytes plus the NUL.
[[nodiscard]] int reserve(str* s, uint64_t need) {
  // need is 64 bits wide so that a sum of two uint32_t lengths arrives here unwrapped and is
  // refused.
  if (need >= kMaxLen) return 0;
  if (s->s != nullptr && need < s->size) return 1;
  uint64_t size = need + 1;
  // A need of 100 gives 101 + 25 + 16 = 142 bytes. Near the limit the spare room is given up and
  // just need + 1 is asked for.
  size += size / 4 + 16;
  if (size > kMaxLen) size = need + 1;
  char* p = static_cast<char*>(realloc(s->s, size));
  if (p == nullptr) return 0;
  // Fresh storage has no NUL yet; this makes a str that was only reserved read as empty text.
  if (s->s == nullptr) p[0] = 0;
  s->s = p;
  s->size = static_cast<uint32_t>(size);
  return 1;
}

// Whatever lay beyond at + len is cut off, so at 0 replaces the contents and at s->len appends.
// Null bytes are fine with a len of 0.
[[nodiscard]] int put(str* s, uint32_t at, const char* bytes, uint32_t len) {
  // The bytes may lie in the string itself (str_cat(s, s)); growth can move them.
  const bool alias = inside(s, bytes);
  const size_t offset = alias ? static_cast<size_t>(bytes - s->s) : 0;
  if (!reserve(s, uint64_t{at} + len)) return 0;
  if (alias) bytes = s->s + offset;
  if (len != 0) memmove(s->s + at, bytes, len);
  s->len = at + len;
  s->s[s->len] = 0;
  return 1;
}

uint32_t textlen(const char* text) {
  return text == nullptr ? 0 : static_cast<uint32_t>(strlen(text));
}

// Runs `edit` on a copy when a source lies in the string itself, where growth would move it.
template <typename Edit>
int guarded(str* s, std::initializer_list<const char*> sources, Edit edit) {
  // The sources keep pointing into the old storage, which is freed only after the edit has
  // succeeded on the copy; a failure drops the copy and leaves s as it was.
  bool alias = false;
  for (const char* p : sources) alias = alias || inside(s, p);
  if (!alias) return edit(s);
  str copy = {};
  if (!str_copy(&copy, s) || !edit(&copy)) {
    str_free(&copy);
    return 0;
  }
  str_free(s);
  *s = copy;
  return 1;
}

}  // namespace

extern "C" {

int str_alloc(str* s, uint32_t n) noexcept { return reserve(s, n); }

void str_free(str* s) noexcept {
  free(s->s);
  s->s = nullptr;
  s->len = 0;
  s->size = 0;
}

int str_copy(str* s, const str* from) noexcept { return put(s, 0, from->s, from->len); }
int str_copys(str* s, const char* from) noexcept { return put(s, 0, from, textlen(from)); }
int str_copyb(str* s, const char* from, uint32_t len) noexcept { return put(s, 0, from, len); }

int str_copy2s(str* s, const char* a, const char* b) noexcept {
  return str_copy3s(s, a, b, nullptr);
}

int str_copy3s(str* s, const char* a, const char* b, const char* c) noexcept {
  return guarded(s, {a, b, c}, [=](str* into) {
    const uint64_t total = uint64_t{textlen(a)} + textlen(b) + textlen(c);
    // Reserving the whole length first means that a failure cannot leave only some of the pieces
    // behind.
    if (!reserve(into, total)) return 0;
    // Room is there: the three puts cannot fail.
    (void)put(into, 0, a, textlen(a));
    (void)put(into, into->len, b, textlen(b));
    (void)put(into, into->len, c, textlen(c));
    return 1;
  });
}

int str_cat(str* s, const str* from) noexcept { return put(s, s->len, from->s, from->len); }
int str_cats(str* s, const char* from) noexcept { return put(s, s->len, from, textlen(from)); }
int str_catb(str* s, const char* from, uint32_t len) noexcept { return put(s, s->len, from, len); }
int str_catc(str* s, char c) noexcept { return put(s, s->len, &c, 1); }

int str_catu(str* s, uint64_t value) noexcept { return str_catuw(s, value, 0, '0'); }

int str_cati(str* s, int64_t value) noexcept {
  if (value >= 0) return str_catu(s, static_cast<uint64_t>(value));
  const uint32_t old = s->len;
  if (str_catc(s, '-') && str_catu(s, 0 - static_cast<uint64_t>(value))) return 1;
  // Takes the '-' back when the digits did not fit, so a failed append leaves no trace.
  str_truncate(s, old);
  return 0;
}

int str_catuw(str* s, uint64_t value, uint32_t width, char pad) noexcept {
  char digits[20];
  const uint32_t n = fmt_udec(digits, value);
  const uint32_t padding = width > n ? width - n : 0;
  // Room for padding and digits is taken together, because the memset overwrites the NUL and put
  // must then succeed to restore it. Value 42 with width 10 and pad '0' appends "0000000042"; a
  // number wider than width is not cut.
  if (!reserve(s, uint64_t{s->len} + padding + n)) return 0;
  memset(s->s + s->len, pad, padding);
  s->len += padding;
  return put(s, s->len, digits, n);
}

void str_truncate(str* s, uint32_t len) noexcept {
  // Never lengthens. An empty str returns here, so null storage is not written to.
  if (len >= s->len) return;
  s->len = len;
  s->s[len] = 0;
}

void str_lower(str* s) noexcept {
  for (uint32_t i = 0; i < s->len; ++i)
    if (s->s[i] >= 'A' && s->s[i] <= 'Z') s->s[i] = static_cast<char>(s->s[i] - 'A' + 'a');
}

void str_subst(str* s, char from, char to) noexcept {
  for (uint32_t i = 0; i < s->len; ++i)
    if (s->s[i] == from) s->s[i] = to;
}

void str_lcut(str* s, uint32_t n) noexcept {
  if (n == 0) return;
  if (n >= s->len) {
    str_truncate(s, 0);
    return;
  }
  memmove(s->s, s->s + n, s->len - n);
  str_truncate(s, s->len - n);
}

int str_spliceb(str* s, uint32_t start, uint32_t len, const char* bytes, uint32_t blen) noexcept {
  return guarded(s, {bytes}, [=](str* into) {
    // start and len are clamped to the contents. On "abcdef", start 2, len 3 and bytes "XY" give
    // cut 3, tail 1 and total 5: the 'f' moves to index 4 and the result is "abXYf". The tail must
    // move before the new bytes go in, or they could overwrite it.
    uint32_t from = start > into->len ? into->len : start;
    uint32_t cut = len > into->len - from ? into->len - from : len;
    const uint32_t tail = into->len - from - cut;
    const uint64_t total = uint64_t{into->len} - cut + blen;
    if (!reserve(into, total)) return 0;
    memmove(into->s + from + blen, into->s + from + cut, tail);
    if (blen != 0) memcpy(into->s + from, bytes, blen);
    into->len = static_cast<uint32_t>(total);
    into->s[into->len] = 0;
    return 1;
  });
}

int64_t str_findnext(const str* s, char c, uint32_t pos) noexcept {
  if (pos >= s->len) return -1;
  const void* hit = memchr(s->s + pos, c, s->len - pos);
  return hit == nullptr ? -1 : static_cast<const char*>(hit) - s->s;
}

int64_t str_findprev(const str* s, char c, uint32_t pos) noexcept {
  if (s->len == 0) return -1;
  // A pos past the end means the last byte, so UINT32_MAX searches the whole string. The index is
  // signed to let the loop end below 0.
  if (pos >= s->len) pos = s->len - 1;
  for (int64_t i = pos; i >= 0; --i)
    if (s->s[i] == c) return i;
  return -1;
}

int str_diff(const str* a, const str* b) noexcept {
  const uint32_t n = a->len < b->len ? a->len : b->len;
  if (n != 0) {
    const int d = memcmp(a->s, b->s, n);
    if (d != 0) return d;
  }
  // With equal common bytes the shorter one sorts first: "ab" before "abc".
  return a->len == b->len ? 0 : (a->len < b->len ? -1 : 1);
}

int str_diffs(const str* a, const char* b) noexcept {
  const str other = {const_cast<char*>(b), textlen(b), 0};
  return str_diff(a, &other);
}

void striter_start(striter* it, const str* s, char sep) noexcept {
  it->s = s;
  it->sep = sep;
  it->start = 0;
  it->len = 0;
  it->startptr = s->s;
  // On an empty str start equals the length, so striter_valid is false at once and there is no
  // piece.
  if (s->len == 0) return;
  const int64_t end = str_findnext(s, sep, 0);
  it->len = end < 0 ? s->len : static_cast<uint32_t>(end);
}

int striter_valid(const striter* it) noexcept { return it->start < it->s->len; }

int striter_advance(striter* it) noexcept {
  // Steps over the piece and its separator. With ':' the text "a::b" yields "a", "" and "b", while
  // "a:" yields just "a", since start 2 reaches the length.
  it->start += it->len + 1;
  if (it->start >= it->s->len) {
    it->start = it->s->len;
    it->len = 0;
    return 0;
  }
  it->startptr = it->s->s + it->start;
  const int64_t end = str_findnext(it->s, it->sep, it->start);
  it->len = (end < 0 ? it->s->len : static_cast<uint32_t>(end)) - it->start;
  return 1;
}

}  // extern "C"
