// The LDAP module's settings as the environment spells them, parsed without touching the
// directory: the URI list, TLS, the time limit, the method of checking passwords and which
// attributes give which facts. Pure functions; views point into the caller's text.
#ifndef AXO_MODULES_LDAP_LDAP_CONFIG_H
#define AXO_MODULES_LDAP_LDAP_CONFIG_H

#include <string_view>

namespace axo::ldap {

enum class Auth { kBind, kCompare };
enum class Tls { kStartTls, kNone };

// The facts an entry can give, in the order of their fact numbers.
enum Fact {
  kUsername,
  kUserid,
  kGroupid,
  kRealname,
  kDirectory,
  kShell,
  kGroupname,
  kSysUsername,
  kSysDirectory,
  kDomain,
  kMailbox,
  kFacts
};

// The names AXO_LDAP_ATTRS uses for the facts, indexed by Fact.
extern const std::string_view kFactNames[kFacts];

// A byte of an attribute description: a name or a numeric object identifier, options after ';'.
constexpr bool is_attr_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == ';';
}

// Attribute names, scheme names and the like compare without regard to ASCII case.
[[nodiscard]] bool same_word(std::string_view a, std::string_view b) noexcept;

constexpr int kMaxAlternatives = 3;

// Where a fact comes from: the first of the attributes that the entry holds, or a fixed text.
struct FactSource {
  std::string_view attrs[kMaxAlternatives];  // empty views are unused
  std::string_view literal;
  bool is_literal = false;
  bool empty() const { return !is_literal && attrs[0].empty(); }
};

struct FactMap {
  FactSource source[kFacts];
};

// uid → name, uidNumber, gidNumber, gecos or cn → real name, homeDirectory, loginShell, mail →
// mailbox.
FactMap default_fact_map() noexcept;

// Applies "FACT=attribute,..." to *map: each pair replaces that fact's source. An attribute may
// be "a|b" (the first the entry holds), a text in double quotes is a fixed value, and an empty
// right side leaves an optional fact out. Returns null, or what is wrong (*map half changed then).
[[nodiscard]] const char* parse_fact_map(std::string_view text, FactMap* map) noexcept;

// "bind" (also unset or empty) or "compare"; null when the text is neither.
[[nodiscard]] const char* parse_auth(const char* text, Auth* auth) noexcept;
// "starttls" (also unset or empty) or "none".
[[nodiscard]] const char* parse_tls(const char* text, Tls* tls) noexcept;
// Whole seconds from 1 to 3600; unset or empty is 5.
[[nodiscard]] const char* parse_timeout(const char* text, int* seconds) noexcept;

// The URIs of a space-separated list one by one: returns the next (empty at the end) and moves
// *rest past it.
std::string_view next_uri(std::string_view* rest) noexcept;

enum class Scheme { kLdap, kLdaps, kLdapi, kOther };
Scheme scheme_of(std::string_view uri) noexcept;

}  // namespace axo::ldap

#endif
