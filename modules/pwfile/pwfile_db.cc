// The password file's lines: one account per line, seven ':'-separated fields. No comments, no
// quoting: a line is recognised only by its first field. Views into the caller's line, no copies.
#include "modules/pwfile/pwfile_db.h"

#include "axo/protocol.h"

namespace axo::pwfile {
namespace {

constexpr char kSeparator = ':';

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads a decimal id at the start of `field` as strtoul does in base 10: leading white space and a
// sign are allowed, and without digits the value is 0 and nothing is consumed. Sets *used to the
// number of bytes consumed. False for a negative number or one that does not fit 64 bits, which
// strtoul would turn into a huge id without complaint.
[[nodiscard]] bool parse_id(std::string_view field, uint64_t* value, size_t* used) {
  size_t i = 0;
  while (i < field.size() && is_space(field[i])) ++i;
  bool negative = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
  const size_t digits = i;
  uint64_t v = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
    const unsigned d = static_cast<unsigned>(field[i] - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  if (i == digits) {
    *value = 0;
    *used = 0;
    return true;
  }
  if (negative) return false;
  *value = v;
  *used = i;
  return true;
}

// Parses an id and the ':' after it; the rest of `text` is left in *text.
[[nodiscard]] bool take_id(std::string_view* text, uint64_t* value) {
  size_t used = 0;
  if (!parse_id(*text, value, &used)) return false;
  if (used >= text->size() || (*text)[used] != kSeparator) return false;
  text->remove_prefix(used + 1);
  return true;
}

// The text up to the next ':', which is consumed; false when there is none.
[[nodiscard]] bool take_field(std::string_view* text, std::string_view* field) {
  const size_t end = text->find(kSeparator);
  if (end == std::string_view::npos) return false;
  *field = text->substr(0, end);
  text->remove_prefix(end + 1);
  return true;
}

}  // namespace

std::string_view line_of(std::string_view read) {
  if (!read.empty() && read.back() == '\n') read.remove_suffix(1);
  return read;
}

Match match_line(std::string_view line, std::string_view account, AccountLine* found) {
  // A name holding the separator would line up with a shorter name's line and shift its fields,
  // making the user id the stored password; no account can have such a name.
  if (account.find(kSeparator) != std::string_view::npos) return Match::kOther;
  const size_t len = account.size();
  if (line.size() <= len || line[len] != kSeparator) return Match::kOther;
  for (size_t i = 0; i < len; ++i)
    if (lower(line[i]) != lower(account[i])) return Match::kOther;

  std::string_view after = line.substr(len + 1);
  std::string_view password;
  if (!take_field(&after, &password) || password.empty()) return Match::kUnusable;
  *found = AccountLine{line.substr(0, len), password, after};
  return Match::kFound;
}

int parse_rest(std::string_view rest, Record* record) {
  Record r;
  std::string_view gecos;
  if (!take_id(&rest, &r.userid) || !take_id(&rest, &r.groupid) || !take_field(&rest, &gecos) ||
      !take_field(&rest, &r.directory))
    return ERR_CONFIG;
  r.realname = gecos.substr(0, gecos.find(','));
  r.shell = rest;
  *record = r;
  return 0;
}

}  // namespace axo::pwfile
