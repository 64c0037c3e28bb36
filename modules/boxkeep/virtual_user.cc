// Decoding and encoding virtual-user records. Every position is checked against the record's end
// before it is read; a record that breaks the layout is rejected, never repaired.
#include "modules/boxkeep/virtual_user.h"

#include <string.h>

#include <string_view>

namespace {

constexpr uint32_t kAllBits = 0xffffffffu;
constexpr unsigned char kFlagEnabled = 0x08;
constexpr unsigned char kFlagMailbox = 0x0a;

[[nodiscard]] bool set(str* s, std::string_view bytes) {
  return str_copyb(s, bytes.data(), static_cast<uint32_t>(bytes.size())) != 0;
}

// Reads a record from front to back; every read is checked against its end.
class Reader {
 public:
  Reader(std::string_view record, size_t at) : record_(record), at_(at) {}

  size_t at() const { return at_; }
  bool more() const { return at_ < record_.size(); }
  bool done() const { return at_ == record_.size(); }
  std::string_view between(size_t from, size_t to) const { return record_.substr(from, to - from); }

  // The text from here to the next NUL; moves past that NUL. False when no NUL follows.
  [[nodiscard]] bool text(std::string_view* out) {
    if (!more()) return false;
    const size_t end = record_.find('\0', at_);
    if (end == std::string_view::npos) return false;
    *out = record_.substr(at_, end - at_);
    at_ = end + 1;
    return true;
  }

 private:
  std::string_view record_;
  size_t at_;
};

// One field of the number section: "-" or decimal digits, then NUL; the value fits 32 bits.
[[nodiscard]] bool number(Reader* r, uint32_t* value) {
  std::string_view field;
  if (!r->text(&field) || field.empty()) return false;
  if (field == "-") {
    *value = kAllBits;
    return true;
  }
  // The field is followed by its NUL, so strtou stops there at the latest.
  uint64_t n = 0;
  const char* end = strtou(field.data(), &n);
  if (end != field.data() + field.size() || n > kAllBits) return false;
  *value = static_cast<uint32_t>(n);
  return true;
}

// The string and number sections of formats 1 and 2, from the reader's position to the end.
[[nodiscard]] bool sections(Reader* r, virtual_user* u) {
  std::string_view text;
  if (!r->text(&text) || !set(&u->password, text) || !r->more()) return false;
  if (!r->text(&text) || !set(&u->mailbox, text) || !r->more()) return false;
  u->has_mailbox = u->mailbox.len != 0;
  // Forwarding addresses up to an empty one; the list is kept with the NULs between addresses.
  const size_t first = r->at();
  size_t last = first;
  for (;;) {
    if (!r->text(&text)) return false;
    if (text.empty()) break;
    last = r->at() - 1;
  }
  if (!set(&u->forwards, r->between(first, last))) return false;
  if (!r->more()) return false;
  if (!r->text(&text) || !set(&u->info, text)) return false;
  uint32_t* const numbers[] = {&u->number_1, &u->number_2, &u->number_3,
                               &u->number_4, &u->number_5, &u->number_6};
  for (uint32_t* n : numbers) {
    if (!r->more() || !number(r, n)) return false;
  }
  return r->done();
}

// The ":" text form: ":" password ":" destination.
[[nodiscard]] bool text_form(std::string_view record, virtual_user* u) {
  const size_t colon = record.find(':', 1);
  if (colon == std::string_view::npos) return false;
  if (!set(&u->password, record.substr(1, colon - 1))) return false;
  std::string_view destination = record.substr(colon + 1);
  if (!destination.empty() && (destination[0] == '.' || destination[0] == '/')) {
    if (!set(&u->mailbox, destination)) return false;
    u->has_mailbox = 1;
  } else {
    if (!destination.empty() && destination[0] == '&') destination.remove_prefix(1);
    if (!set(&u->forwards, destination)) return false;
    str_subst(&u->forwards, ',', '\0');
  }
  u->number_6 = kAllBits;
  return true;
}

[[nodiscard]] bool has_nul(const str& s) { return s.len != 0 && memchr(s.s, 0, s.len) != nullptr; }

[[nodiscard]] bool catz(str* out, const str& s) {
  return str_catb(out, s.s, s.len) && str_catc(out, '\0');
}

[[nodiscard]] bool cat_number(str* out, uint32_t n) {
  if (n == kAllBits) return str_catb(out, "-", 2);
  return str_catu(out, n) && str_catc(out, '\0');
}

}  // namespace

extern "C" {

int virtual_user_decode(virtual_user* u, const str* name, const str* data) noexcept {
  // Every field starts from its value for a record that does not set it, so that nothing of the
  // record decoded before stays.
  str_truncate(&u->password, 0);
  str_truncate(&u->mailbox, 0);
  str_truncate(&u->forwards, 0);
  str_truncate(&u->info, 0);
  u->number_1 = u->number_2 = u->number_3 = u->number_4 = u->number_5 = u->number_6 = 0;
  u->has_mailbox = 0;
  u->enabled = 1;
  if (!str_copyb(&u->name, name->s, name->len)) return 0;

  const std::string_view record(data->s, data->len);
  if (record.empty()) return 0;
  switch (record[0]) {
    case ':':
      return text_form(record, u) ? 1 : 0;
    case 1:
    case 2:
      break;
    default:
      return 0;
  }
  if (record.back() != '\0') return 0;
  size_t at = 1;
  if (record[0] == 2) {
    // Flag pairs (code, value) up to a code 0.
    for (;;) {
      if (at >= record.size()) return 0;
      const unsigned char code = static_cast<unsigned char>(record[at]);
      if (code == 0) break;
      if (at + 1 >= record.size()) return 0;
      const unsigned char value = static_cast<unsigned char>(record[at + 1]);
      if (code == kFlagEnabled) {
        u->enabled = value;
      } else if (code != kFlagMailbox) {
        return 0;  // the mailbox flag is taken from the mailbox itself below
      }
      at += 2;
    }
    ++at;
  }
  Reader reader(record, at);
  return sections(&reader, u) ? 1 : 0;
}

int virtual_user_encode(const virtual_user* u, str* out) noexcept {
  if (has_nul(u->password) || has_nul(u->mailbox) || has_nul(u->info)) return 0;
  // An empty address inside the list (or first or last) would end the list early on reading.
  if (u->forwards.len != 0) {
    const std::string_view forwards(u->forwards.s, u->forwards.len);
    if (forwards.front() == '\0' || forwards.back() == '\0' ||
        forwards.find(std::string_view("\0\0", 2)) != std::string_view::npos)
      return 0;
  }
  // A nonzero `enabled` whose low byte is 0 would read back as disabled.
  const unsigned char enabled = u->enabled == 0 ? 0 : (u->enabled & 0xff) != 0 ? u->enabled : 1;
  const char flags[6] = {2,
                         static_cast<char>(kFlagMailbox),
                         static_cast<char>(u->has_mailbox != 0 && u->mailbox.len != 0 ? 1 : 0),
                         static_cast<char>(kFlagEnabled),
                         static_cast<char>(enabled),
                         0};
  if (!str_copyb(out, flags, sizeof flags)) return 0;
  if (!catz(out, u->password) || !catz(out, u->mailbox)) return 0;
  if (u->forwards.len != 0 && !catz(out, u->forwards)) return 0;
  if (!str_catc(out, '\0') || !catz(out, u->info)) return 0;
  for (uint32_t n : {u->number_1, u->number_2, u->number_3, u->number_4, u->number_5, u->number_6})
    if (!cat_number(out, n)) return 0;
  return 1;
}

void virtual_user_free(virtual_user* u) noexcept {
  str_free(&u->name);
  str_free(&u->password);
  str_free(&u->mailbox);
  str_free(&u->forwards);
  str_free(&u->info);
  *u = virtual_user{};
}

}  // extern "C"
