// Filter templates: a recursive-descent check of RFC 4515's grammar over the template itself, with
// the placeholders taken as value bytes, and the expansion that escapes what it substitutes.
#include "modules/ldap/ldap_filter.h"

#include "modules/ldap/ldap_config.h"

namespace axo::ldap {
namespace {

// Filters nest; a template deeper than this is refused rather than walked.
constexpr int kMaxDepth = 32;

constexpr bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
constexpr bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A cursor that moves forward through the template once: each parsing method starts at i_, leaves
// it just past what it accepted, and returns false after fail() has noted the reason. Nothing
// resets the state, so one Checker serves one run(), and the text behind t_ must outlive it.
class Checker {
 public:
  explicit Checker(std::string_view t) : t_(t) {}

  const char* run() {
    if (!filter(0)) return error_;
    // filter() stops after its own closing parenthesis, so in "(uid=%u)(cn=x)" i_ is 8 here and
    // the second filter is refused.
    if (i_ != t_.size()) return "text after the filter's closing parenthesis";
    if (!has_account_) return "no %u: every account would select the same entries";
    return nullptr;
  }

 private:
  bool fail(const char* why) {
    if (error_ == nullptr) error_ = why;
    return false;
  }
  // False at the end of the text as well, so a caller can test the current byte without a bounds
  // check.
  bool at(char c) const { return i_ < t_.size() && t_[i_] == c; }

  bool filter(int depth) {
    // The outermost filter has depth 0, so depth 32 still passes and 33 fails. This bounds the
    // recursion, and so the stack, for a long run of "(!".
    if (depth > kMaxDepth) return fail("filters nested too deep");
    if (!at('(')) return fail("a filter must start with \"(\"");
    ++i_;
    if (at('&') || at('|')) {
      ++i_;
      // No round at all is fine, which lets "(&)" and "(|)" through; "!" below takes exactly one
      // filter.
      while (at('('))
        if (!filter(depth + 1)) return false;
    } else if (at('!')) {
      ++i_;
      if (!filter(depth + 1)) return false;
    } else if (!item()) {
      return false;
    }
    if (!at(')')) return fail("a filter must end with \")\"");
    ++i_;
    return true;
  }

  // attr "=" / "~=" / ">=" / "<=" value, or the extensible form attr [":dn"] [":rule"] ":=" value.
  bool item() {
    const size_t start = i_;
    while (i_ < t_.size() && is_attr_char(t_[i_])) ++i_;
    const bool has_attr = i_ > start;
    if (at(':')) {
      bool has_rule = false;
      while (at(':')) {
        // The colon of ":=" stays unread, so that the test after the loop finds it. In "cn:dn:=x"
        // the loop takes "dn" and stops at the second colon.
        if (i_ + 1 < t_.size() && t_[i_ + 1] == '=') break;
        const size_t part = ++i_;
        while (i_ < t_.size() && (is_alnum(t_[i_]) || t_[i_] == '-' || t_[i_] == '.')) ++i_;
        if (i_ == part) return fail("an empty part in an extensible match");
        const std::string_view name = t_.substr(part, i_ - part);
        // "dn" is a flag and not a matching rule, so "(:dn:=x)" has neither attribute nor rule and
        // is refused below.
        has_rule |= !same_word(name, "dn");
      }
      if (!at(':')) return fail("an extensible match needs \":=\"");
      if (!has_attr && !has_rule) return fail("an extensible match needs an attribute or a rule");
      i_ += 2;
      return value(false);
    }
    if (!has_attr) return fail("an item must start with an attribute description");
    if (at('=')) {
      ++i_;
      return value(true);
    }
    if ((at('~') || at('>') || at('<')) && i_ + 1 < t_.size() && t_[i_ + 1] == '=') {
      i_ += 2;
      return value(false);
    }
    return fail("an item needs \"=\", \"~=\", \">=\", \"<=\" or \":=\"");
  }

  // Up to the ")" that closes the item; "*" only where a substring or presence is allowed.
  bool value(bool stars) {
    // The closing parenthesis is left for filter() to consume; a value that runs to the end of the
    // text returns true here and fails there.
    while (i_ < t_.size() && t_[i_] != ')') {
      const char c = t_[i_];
      if (c == '(') return fail("an unescaped \"(\" in a value");
      if (c == 0) return fail("a NUL byte in the template");
      if (c == '*' && !stars) return fail("\"*\" in a value that allows no substring");
      if (c == '\\') {
        if (i_ + 2 >= t_.size() || !is_hex(t_[i_ + 1]) || !is_hex(t_[i_ + 2]))
          return fail("a \"\\\" not followed by two hexadecimal digits");
        i_ += 3;
        continue;
      }
      if (c == '%') {
        if (i_ + 1 >= t_.size()) return fail("a \"%\" at the end of the template");
        const char p = t_[i_ + 1];
        if (p != 'u' && p != 'd' && p != '%')
          return fail("an unknown placeholder: only %u, %d and %% are known");
        // Only "%u" counts as the account. Both bytes are then skipped together, so "%%u" is a
        // percent sign followed by a plain "u" and does not satisfy run().
        has_account_ |= p == 'u';
        i_ += 2;
        continue;
      }
      ++i_;
    }
    return true;
  }

  std::string_view t_;
  size_t i_ = 0;
  bool has_account_ = false;
  const char* error_ = nullptr;
};

}  // namespace

const char* filter_check(std::string_view tmpl) noexcept {
  // Outside values a "%" is no attribute byte, so the grammar refuses a placeholder there.
  return Checker(tmpl).run();
}

// Bytes are appended one by one, so after a false return *out may end in part of the value.
bool filter_escape(str* out, std::string_view value) noexcept {
  static const char kHex[] = "0123456789abcdef";
  for (const char ch : value) {
    // Where char is signed, a byte from 0x80 up would be negative and c >> 4 would index outside
    // kHex. As unsigned, 0xc3 gives "\c3".
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool plain = c > 0x20 && c < 0x7f && c != '*' && c != '(' && c != ')' && c != '\\';
    if (plain || c == ' ') {
      if (!str_catc(out, ch)) return false;
    } else {
      const char escaped[3] = {'\\', kHex[c >> 4], kHex[c & 15]};
      if (!str_catb(out, escaped, 3)) return false;
    }
  }
  return true;
}

// Copies the text up to each "%", then what the placeholder stands for. Only the template is
// scanned, so a "%" inside the account is never expanded: "(uid=%u)" with "a*%d" gives
// "(uid=a\2a%d)".
bool filter_expand(std::string_view tmpl, std::string_view account, std::string_view domain,
                   str* out) noexcept {
  str_truncate(out, 0);
  if (!str_catb(out, "", 0)) return false;  // storage even for an empty result
  size_t i = 0;
  while (i < tmpl.size()) {
    const size_t pct = tmpl.find('%', i);
    const size_t end = pct == std::string_view::npos ? tmpl.size() : pct;
    if (!str_catb(out, tmpl.data() + i, static_cast<uint32_t>(end - i))) return false;
    if (pct == std::string_view::npos || pct + 1 >= tmpl.size()) break;
    const char p = tmpl[pct + 1];
    const bool ok = p == 'u'   ? filter_escape(out, account)
                    : p == 'd' ? filter_escape(out, domain)
                               : str_catc(out, '%');
    if (!ok) return false;
    // Steps over the placeholder's two bytes, as value() does, so that the check and the expansion
    // agree on where placeholders start.
    i = pct + 2;
  }
  return true;
}

}  // namespace axo::ldap
