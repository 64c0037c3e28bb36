// axo-ldap: accounts in an LDAP directory. The filter template finds the account's entry; the
// password is checked by a bind as that entry (on a connection kept for it) or by comparing the
// entry's userPassword values; attributes give the facts. Settings come from the environment at
// start. Process-wide state, one request at a time.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "axo/module.h"
#include "modules/ldap/ldap_config.h"
#include "modules/ldap/ldap_dir.h"
#include "modules/ldap/ldap_filter.h"
#include "pwcmp/pwcmp.h"
#include "pwcmp/pwcmp_scheme.h"

extern "C" {
const char program[] = "axo-ldap";
}

namespace {

using namespace axo::ldap;

constexpr char kDefaultFilter[] = "(&(objectClass=posixAccount)(uid=%u))";
constexpr char kPasswordAttr[] = "userPassword";

const char* filter_template;
Auth auth;
FactMap facts;
str fixed[kFacts];  // fixed values, NUL-terminated

// The attributes asked for, null-ended; where each fact's alternatives are in it.
str attr_names[Entry::kMaxAttrs];
char* attr_list[Entry::kMaxAttrs + 1];
int attr_count;
int attr_of[kFacts][kMaxAlternatives];
int password_attr = -1;

str filter;
Entry entry;
bool found;  // the last lookup found an entry

void config_error(const char* var, const char* why) {
  msg_error(var, ": ", why, nullptr, nullptr, nullptr, 0);
}

// The index of `name` in the attribute list, added when new; -1 when the list is full.
int attr_index(std::string_view name) {
  for (int i = 0; i < attr_count; ++i)
    if (same_word({attr_names[i].s, attr_names[i].len}, name)) return i;
  if (attr_count == Entry::kMaxAttrs ||
      !str_copyb(&attr_names[attr_count], name.data(), static_cast<uint32_t>(name.size())))
    return -1;
  attr_list[attr_count] = attr_names[attr_count].s;
  return attr_count++;
}

[[nodiscard]] bool build_attr_list() {
  for (int f = 0; f < kFacts; ++f) {
    const FactSource& source = facts.source[f];
    for (int a = 0; a < kMaxAlternatives; ++a) {
      attr_of[f][a] = -1;
      if (source.is_literal || source.attrs[a].empty()) continue;
      attr_of[f][a] = attr_index(source.attrs[a]);
      if (attr_of[f][a] < 0) return false;
    }
    if (source.is_literal &&
        !str_copyb(&fixed[f], source.literal.data(), static_cast<uint32_t>(source.literal.size())))
      return false;
  }
  // Lookups never need a password.
  if (auth == Auth::kCompare && axo_module_lookup_secret == nullptr) {
    password_attr = attr_index(kPasswordAttr);
    if (password_attr < 0) return false;
  }
  attr_list[attr_count] = nullptr;
  return true;
}

// Where a fact's text comes from for the entry found: a fixed value, the first alternative the
// entry holds, or null. *attr is the attribute used (empty for none or a fixed value).
char* fact_text(int f, std::string_view* attr) {
  *attr = {};
  if (facts.source[f].is_literal) return fixed[f].s;
  for (int a = 0; a < kMaxAlternatives; ++a) {
    const int i = attr_of[f][a];
    // A value with a NUL inside would reach the answer cut short: it counts as absent.
    if (i < 0 || !entry.has[i] || strlen(entry.first[i].s) != entry.first[i].len) continue;
    *attr = facts.source[f].attrs[a];
    return entry.first[i].s;
  }
  return nullptr;
}

// A decimal number of at most 64 bits, digits only.
[[nodiscard]] bool parse_id(const char* text, uint64_t* value) {
  const char* end = strtou(text, value);
  return end != text && *end == 0;
}

// A scheme's name as it may be shown: printable ASCII only.
void report_scheme(std::string_view scheme) {
  char shown[33];
  size_t n = 0;
  for (; n < scheme.size() && n + 1 < sizeof shown; ++n)
    shown[n] = scheme[n] > 0x20 && scheme[n] < 0x7f ? scheme[n] : '?';
  shown[n] = 0;
  msg_error("a userPassword value of the scheme {", shown, "} cannot be checked: refused", nullptr,
            nullptr, nullptr, 0);
}

int compare_stored(const str& password) {
  int status = ERR_PERMANENT;
  for (int i = 0; i < entry.password_count; ++i) {
    const str& stored = entry.passwords[i];
    // A value with a NUL inside would be cut short by the comparison: it matches nothing.
    if (stored.len == 0 || memchr(stored.s, 0, stored.len) != nullptr) continue;
    std::string_view scheme;
    const auto m = axo::pwcmp::scheme_matches(password.s, stored.s, &scheme);
    if (m == axo::pwcmp::SchemeMatch::kMatch) status = 0;
    if (m == axo::pwcmp::SchemeMatch::kUnknown) report_scheme(scheme);
    // Nothing was checked (a hashing library could not be loaded): never "wrong password".
    if (m == axo::pwcmp::SchemeMatch::kError && status == ERR_PERMANENT) status = ERR_IO;
  }
  return status;
}

// No password but perhaps a response to a challenge, which only a plain stored value can check.
int check_response() {
  int status = ERR_NO_CREDENTIAL;
  for (int i = 0; i < entry.password_count; ++i) {
    const str& stored = entry.passwords[i];
    const char* plain = nullptr;
    if (stored.len == 0 || memchr(stored.s, 0, stored.len) != nullptr ||
        !axo::pwcmp::scheme_plain(stored.s, &plain))
      continue;
    const int r = axo::pwcmp::check_response_with(axo_module_credentials, plain);
    if (r == 0) return 0;
    if (r == ERR_PERMANENT) status = ERR_PERMANENT;
  }
  return status;
}

}  // namespace

extern "C" {

int axo_module_init(void) noexcept {
  DirSettings s;
  s.uris = getenv("AXO_LDAP_URI");
  if (s.uris == nullptr) s.uris = "";
  s.base = getenv("AXO_LDAP_BASE");
  if (s.base == nullptr) {
    config_error("AXO_LDAP_BASE", "is not set");
    return ERR_CONFIG;
  }
  filter_template = getenv("AXO_LDAP_FILTER");
  if (filter_template == nullptr || filter_template[0] == 0) filter_template = kDefaultFilter;
  const char* error = filter_check(filter_template);
  if (error != nullptr) {
    config_error("AXO_LDAP_FILTER", error);
    return ERR_CONFIG;
  }
  struct {
    const char* var;
    const char* error;
  } parsed[] = {
      {"AXO_LDAP_AUTH", parse_auth(getenv("AXO_LDAP_AUTH"), &auth)},
      {"AXO_LDAP_TLS", parse_tls(getenv("AXO_LDAP_TLS"), &s.tls)},
      {"AXO_LDAP_TIMEOUT", parse_timeout(getenv("AXO_LDAP_TIMEOUT"), &s.timeout)},
  };
  for (const auto& p : parsed) {
    if (p.error == nullptr) continue;
    config_error(p.var, p.error);
    return ERR_CONFIG;
  }
  facts = default_fact_map();
  const char* attrs = getenv("AXO_LDAP_ATTRS");
  error = attrs == nullptr ? nullptr : parse_fact_map(attrs, &facts);
  if (error != nullptr) {
    config_error("AXO_LDAP_ATTRS", error);
    return ERR_CONFIG;
  }
  if (!build_attr_list()) {
    config_error("AXO_LDAP_ATTRS", "too many attributes");
    return ERR_CONFIG;
  }
  s.ca_file = getenv("AXO_LDAP_CA_FILE");
  if (s.ca_file != nullptr && access(s.ca_file, R_OK) != 0) {
    msg_error("AXO_LDAP_CA_FILE: unable to read ", s.ca_file, nullptr, nullptr, nullptr, nullptr,
              1);
    return ERR_CONFIG;
  }
  s.bind_dn = getenv("AXO_LDAP_BIND_DN");
  s.bind_pw_file = getenv("AXO_LDAP_BIND_PW_FILE");
  return dir_start(s);
}

int axo_module_lookup(void) noexcept {
  found = false;
  const str& account = axo_module_credentials[CRED_ACCOUNT];
  const str& domain = axo_module_credentials[CRED_DOMAIN];
  if (account.len == 0) return ERR_NO_CREDENTIAL;
  if (!filter_expand(filter_template, {account.s, account.len}, {domain.s, domain.len}, &filter))
    return ERR_IO;
  const int status = dir_search(filter.s, attr_list, password_attr, &entry);
  found = status == 0;
  return status;
}

int axo_module_authenticate(void) noexcept {
  const str& password = axo_module_credentials[CRED_PASSWORD];
  if (!found) return ERR_PERMANENT;
  int status = ERR_PERMANENT;
  if (password.len == 0) {
    // Only a stored value in plain form can check a response to a challenge (CRAM-MD5).
    status = auth == Auth::kCompare
                 ? check_response()
                 : axo::pwcmp::check_response_with(axo_module_credentials, nullptr);
  } else if (password.s[0] == 0) {
    status = ERR_NO_CREDENTIAL;  // an empty text: the comparison sees up to the first NUL
  } else if (memchr(password.s, 0, password.len) != nullptr) {
    status = ERR_PERMANENT;  // never cut short to match a shorter password
  } else if (auth == Auth::kBind) {
    status = dir_bind({entry.dn.s, entry.dn.len}, {password.s, password.len});
  } else {
    status = compare_stored(password);
  }
  entry.forget_passwords();
  return status;
}

int axo_module_results(void) noexcept {
  entry.forget_passwords();
  char* text[kFacts];
  for (int f = 0; f < kFacts; ++f) {
    std::string_view attr;
    text[f] = fact_text(f, &attr);
    if (text[f] != nullptr && f == kRealname && same_word(attr, "gecos")) {
      char* comma = strchr(text[f], ',');
      if (comma != nullptr) *comma = 0;
    }
  }
  for (const int f : {kUsername, kUserid, kGroupid, kDirectory}) {
    if (text[f] != nullptr) continue;
    msg_error("the entry ", entry.dn.s, " gives no ", kFactNames[f].data(), ": see AXO_LDAP_ATTRS",
              nullptr, 0);
    return ERR_CONFIG;
  }
  uint64_t ids[2];
  for (const int f : {kUserid, kGroupid}) {
    if (parse_id(text[f], &ids[f - kUserid])) continue;
    msg_error("the entry ", entry.dn.s, " has no number for ", kFactNames[f].data(), nullptr,
              nullptr, 0);
    return ERR_CONFIG;
  }
  axo_fact_username = text[kUsername];
  axo_fact_userid = ids[0];
  axo_fact_groupid = ids[1];
  axo_fact_realname = text[kRealname];
  axo_fact_directory = text[kDirectory];
  axo_fact_shell = text[kShell];
  axo_fact_groupname = text[kGroupname];
  axo_fact_sys_username = text[kSysUsername];
  axo_fact_sys_directory = text[kSysDirectory];
  axo_fact_domain = text[kDomain];
  axo_fact_mailbox = text[kMailbox];
  return 0;
}

void axo_module_stop(void) noexcept {
  entry.forget_passwords();
  dir_stop();
}

}  // extern "C"
