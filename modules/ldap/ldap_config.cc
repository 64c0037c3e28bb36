// Parsing the LDAP module's settings. Every function reads text and writes a plain structure.
#include "modules/ldap/ldap_config.h"

#include <strings.h>

#include "axo/nub.h"

namespace axo::ldap {

// Turns the text of environment variables into the module's start settings. Errors travel as
// constant strings, null meaning success, so the caller can print them after the variable's name.
// parse_fact_map cuts its text into pairs and hands each right side to parse_source; the views
// kept in the map borrow that text, which must outlive it. next_uri and scheme_of serve the
// directory code, which walks the URI list at start and again on connecting.
const std::string_view kFactNames[kFacts] = {"username",      "userid", "groupid",   "realname",
                                             "directory",     "shell",  "groupname", "sys_username",
                                             "sys_directory", "domain", "mailbox"};

bool same_word(std::string_view a, std::string_view b) noexcept {
  // Comparing sizes first keeps strncasecmp inside both views, which need not end in a NUL.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// Strips spaces only: a tab stays and makes an attribute name invalid.
std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

const char* parse_source(std::string_view text, FactSource* source) {
  // Filled apart and copied on success, so an error leaves *source alone and no old alternative
  // survives: "cn" replacing gecos|cn leaves one attribute.
  FactSource s;
  if (!text.empty() && text.front() == '"') {
    // A lone quote is both front and back, hence the size test; two quotes give an empty fixed
    // value.
    if (text.size() < 2 || text.back() != '"') return "a fixed value's closing quote is missing";
    s.literal = text.substr(1, text.size() - 2);
    if (s.literal.find('"') != std::string_view::npos) return "a quote inside a fixed value";
    s.is_literal = true;
    *source = s;
    return nullptr;
  }
  int n = 0;
  while (!text.empty()) {
    const size_t bar = text.find('|');
    const std::string_view attr = trim(text.substr(0, bar));
    if (attr.empty()) return "an empty attribute name";
    for (const char c : attr)
      if (!is_attr_char(c)) return "an attribute name holds a byte no attribute name has";
    // Tested before storing, so a fourth name is refused instead of written past the array.
    if (n == kMaxAlternatives) return "more than three alternative attributes";
    s.attrs[n++] = attr;
    if (bar == std::string_view::npos) break;
    text.remove_prefix(bar + 1);
    // Catches "a|", which would otherwise end the loop as if complete; "|a" and "a||b" fail on the
    // empty name above.
    if (text.empty()) return "an empty attribute name";
  }
  *source = s;
  return nullptr;
}

}  // namespace

FactMap default_fact_map() noexcept {
  FactMap m;
  m.source[kUsername].attrs[0] = "uid";
  m.source[kUserid].attrs[0] = "uidNumber";
  m.source[kGroupid].attrs[0] = "gidNumber";
  m.source[kRealname].attrs[0] = "gecos";
  m.source[kRealname].attrs[1] = "cn";
  m.source[kDirectory].attrs[0] = "homeDirectory";
  m.source[kShell].attrs[0] = "loginShell";
  m.source[kMailbox].attrs[0] = "mail";
  return m;
}

const char* parse_fact_map(std::string_view text, FactMap* map) noexcept {
  while (!text.empty()) {
    // Pairs end at a comma outside quotes.
    size_t end = 0;
    // In realname="Doe, J",shell=sh the first comma is inside quotes, so only the second ends a
    // pair.
    bool quoted = false;
    for (; end < text.size(); ++end) {
      if (text[end] == '"') quoted = !quoted;
      if (text[end] == ',' && !quoted) break;
    }
    const std::string_view pair = trim(text.substr(0, end));
    // Without a comma, end is the size, and removing one more would overrun the view.
    text.remove_prefix(end < text.size() ? end + 1 : end);
    if (pair.empty()) continue;
    // The first "=" splits, so a fixed value may contain others.
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return "a pair without \"=\"";
    const std::string_view name = trim(pair.substr(0, eq));
    int fact = 0;
    while (fact < kFacts && !same_word(kFactNames[fact], name)) ++fact;
    if (fact == kFacts) return "an unknown fact name";
    const std::string_view value = trim(pair.substr(eq + 1));
    if (value.empty()) {
      // axo_module_results fails without these four.
      if (fact == kUsername || fact == kUserid || fact == kGroupid || fact == kDirectory)
        return "user name, ids and directory are in every answer and cannot be left out";
      map->source[fact] = FactSource();
      continue;
    }
    // A fact named twice keeps its last source.
    const char* error = parse_source(value, &map->source[fact]);
    if (error != nullptr) return error;
  }
  return nullptr;
}

const char* parse_auth(const char* text, Auth* auth) noexcept {
  const std::string_view t = text == nullptr ? "" : text;
  if (t.empty() || t == "bind") {
    *auth = Auth::kBind;
  } else if (t == "compare") {
    *auth = Auth::kCompare;
  } else {
    return "must be \"bind\" or \"compare\"";
  }
  return nullptr;
}

const char* parse_tls(const char* text, Tls* tls) noexcept {
  const std::string_view t = text == nullptr ? "" : text;
  if (t.empty() || t == "starttls") {
    *tls = Tls::kStartTls;
  } else if (t == "none") {
    *tls = Tls::kNone;
  } else {
    return "must be \"starttls\" or \"none\"";
  }
  return nullptr;
}

const char* parse_timeout(const char* text, int* seconds) noexcept {
  const std::string_view t = text == nullptr ? "" : text;
  if (t.empty()) {
    *seconds = 5;
    return nullptr;
  }
  uint64_t v = 0;
  const char* end = strtou(text, &v);
  // Refuses text without leading digits and leftovers, as in "5s".
  if (end == text || *end != 0) return "must be a whole number of seconds";
  // The range is checked before narrowing to int.
  if (v > 3600) return "must be at most 3600 seconds";
  if (v == 0) return "must be at least 1 second";
  *seconds = static_cast<int>(v);
  return nullptr;
}

std::string_view next_uri(std::string_view* rest) noexcept {
  std::string_view r = *rest;
  while (!r.empty() && (r.front() == ' ' || r.front() == '\t')) r.remove_prefix(1);
  // Trailing blanks leave an empty view, which callers take as the end of the list.
  size_t end = 0;
  while (end < r.size() && r[end] != ' ' && r[end] != '\t') ++end;
  *rest = r.substr(end);
  return r.substr(0, end);
}

Scheme scheme_of(std::string_view uri) noexcept {
  const size_t colon = uri.find("://");
  if (colon == std::string_view::npos) return Scheme::kOther;
  const std::string_view s = uri.substr(0, colon);
  if (same_word(s, "ldap")) return Scheme::kLdap;
  if (same_word(s, "ldaps")) return Scheme::kLdaps;
  if (same_word(s, "ldapi")) return Scheme::kLdapi;
  return Scheme::kOther;
}

}  // namespace axo::ldap
