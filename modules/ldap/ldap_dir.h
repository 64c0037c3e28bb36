// The directory as the LDAP module sees it: a search connection (bound with the configured DN and
// the password from its file, or anonymous) and, for the bind method, a second connection on
// which the accounts bind. Each is opened once per process, through the first URI that can be
// reached, and kept; a connection found lost is opened again and the operation retried once.
// Every wait on the server is bounded by the time limit. Process-wide state, one request at a time.
#ifndef AXO_MODULES_LDAP_LDAP_DIR_H
#define AXO_MODULES_LDAP_LDAP_DIR_H

#include <string_view>

#include "axo/nub.h"
#include "modules/ldap/ldap_config.h"

namespace axo::ldap {

struct DirSettings {
  const char* uris = nullptr;  // space-separated
  Tls tls = Tls::kStartTls;    // for ldap:// URIs; ldaps:// always has TLS, ldapi:// never
  const char* ca_file = nullptr;
  int timeout = 5;                     // seconds, for connecting and for each operation
  const char* bind_dn = nullptr;       // null: anonymous searches
  const char* bind_pw_file = nullptr;  // read anew for every bind with bind_dn, then wiped
  const char* base = "";
};

// What a search found: the entry's name and the values of the attributes asked for.
struct Entry {
  static constexpr int kMaxAttrs = 48;
  static constexpr int kMaxPasswords = 8;
  str dn = {};
  str first[kMaxAttrs] = {};  // the first value of each attribute asked for
  bool has[kMaxAttrs] = {};
  str passwords[kMaxPasswords] = {};  // every value of the password attribute
  int password_count = 0;
  // Forgets the values, wiping the passwords.
  void clear() noexcept;
  // Wipes and forgets the passwords only.
  void forget_passwords() noexcept;
};

// Checks the settings (URIs that libldap cannot parse or of another scheme, a bind DN without a
// password file or one that cannot be read) and keeps them; the directory is not contacted.
// 0, or ERR_CONFIG after one message line.
[[nodiscard]] int dir_start(const DirSettings& settings) noexcept;

// Searches the subtree under the base with `filter` for the attributes in `attrs` (null-ended;
// the one at `password_attr`, when not negative, is kept whole in entry->passwords). 0 with
// *entry filled when exactly one entry matches; ERR_PERMANENT when none does, or several (one
// message line: an ambiguous filter never picks one); ERR_IO when the directory cannot be reached,
// times out or fails TLS; ERR_CONFIG when it refuses the search.
[[nodiscard]] int dir_search(const char* filter, char* const* attrs, int password_attr,
                             Entry* entry) noexcept;

// A simple bind as `dn` with `password` on the bind connection: 0 when the directory accepts it,
// ERR_PERMANENT when it refuses the credentials, ERR_IO when it cannot tell. An empty `dn` or
// `password` (an unauthenticated bind, which succeeds) is ERR_PERMANENT without asking.
[[nodiscard]] int dir_bind(std::string_view dn, std::string_view password) noexcept;

// Closes both connections.
void dir_stop() noexcept;

}  // namespace axo::ldap

#endif
