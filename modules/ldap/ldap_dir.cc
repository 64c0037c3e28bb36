// The directory through OpenLDAP's libldap, synchronous calls only: connect and TLS are bounded by
// LDAP_OPT_NETWORK_TIMEOUT, every operation by LDAP_OPT_TIMEOUT, writes by a send time limit on
// the socket. Referrals are never chased. A failure to reach the directory is reported once on
// standard error until an operation succeeds again; no password is ever part of a message.
#include "modules/ldap/ldap_dir.h"

#include <errno.h>
#include <ldap.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "axo/protocol.h"
#include "util/fd.h"

namespace axo::ldap {
namespace {

DirSettings settings;
bool reported;  // a failure was reported and nothing has succeeded since

struct Conn {
  LDAP* ld = nullptr;
  bool search_bind = false;  // binds with the configured DN after opening
  const char* what = "";
};
Conn search_conn = {nullptr, true, "search"};
Conn bind_conn = {nullptr, false, "bind"};

constexpr int kMaxPasswordFile = 1024;

void report(const char* what, const char* on, const char* why) {
  if (reported) return;
  reported = true;
  msg_error(what, on, ": ", why, nullptr, nullptr, 0);
}

// The server's own words for the last failure on `ld`, else the text of `rc`.
void report_ld(LDAP* ld, int rc, const char* what, const char* on) {
  if (reported) return;
  char* diag = nullptr;
  (void)ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag);
  const bool has_diag = diag != nullptr && diag[0] != 0;
  reported = true;
  msg_error(what, on, ": ", ldap_err2string(rc), has_diag ? ": " : nullptr,
            has_diag ? diag : nullptr, 0);
  ldap_memfree(diag);
}

void drop(Conn* c) {
  if (c->ld != nullptr) (void)ldap_unbind_ext_s(c->ld, nullptr, nullptr);
  c->ld = nullptr;
}

// The bind password from its file into `buf` (NUL-terminated, a final line feed removed): its
// length, or -1 with errno. The file is opened without blocking and must be a regular file.
int read_password_file(char* buf, size_t room) {
  axo::util::UniqueFd fd(open_regular(settings.bind_pw_file, 0));
  if (!fd.valid()) return -1;
  size_t len = 0;
  for (;;) {
    const ssize_t n = read(fd.get(), buf + len, room - 1 - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    len += static_cast<size_t>(n);
    if (len == room - 1) {
      explicit_bzero(buf, room);
      errno = EFBIG;
      return -1;
    }
  }
  if (len > 0 && buf[len - 1] == '\n') --len;
  if (len > 0 && buf[len - 1] == '\r') --len;
  buf[len] = 0;
  return static_cast<int>(len);
}

// As read_password_file; a failure or an empty file is reported, and `buf` wiped, here.
int read_password(char* buf, size_t room) {
  const int len = read_password_file(buf, room);
  if (len > 0) return len;
  explicit_bzero(buf, room);
  msg_error("unable to read the bind password from ", settings.bind_pw_file,
            len == 0 ? ": the file is empty" : nullptr, nullptr, nullptr, nullptr, len < 0);
  return len;
}

// Binds the search connection with the configured DN: 0, ERR_CONFIG when the directory refuses
// the DN or password (after a message), ERR_IO when it cannot tell.
int search_bind(LDAP* ld, const char* uri) {
  char pw[kMaxPasswordFile + 1];
  const int len = read_password(pw, sizeof pw);
  if (len <= 0) return ERR_CONFIG;
  struct berval cred = {static_cast<ber_len_t>(len), pw};
  const int rc =
      ldap_sasl_bind_s(ld, settings.bind_dn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  explicit_bzero(pw, sizeof pw);
  if (rc == LDAP_SUCCESS) return 0;
  if (rc == LDAP_INVALID_CREDENTIALS || rc == LDAP_INAPPROPRIATE_AUTH ||
      rc == LDAP_INVALID_DN_SYNTAX || rc == LDAP_UNWILLING_TO_PERFORM ||
      rc == LDAP_CONFIDENTIALITY_REQUIRED || rc == LDAP_STRONG_AUTH_REQUIRED) {
    report_ld(ld, rc, "the directory refused the bind as AXO_LDAP_BIND_DN at ", uri);
    return ERR_CONFIG;
  }
  report_ld(ld, rc, "unable to bind as AXO_LDAP_BIND_DN at ", uri);
  return ERR_IO;
}

// One URI, connected, with TLS as configured and the search bind done: 0 with *out set, or the
// status of what failed.
int open_uri(const char* uri, const Conn& c, LDAP** out) {
  LDAP* ld = nullptr;
  if (ldap_initialize(&ld, uri) != LDAP_SUCCESS || ld == nullptr) {
    report("unable to use the URI ", uri, "libldap refused it");
    return ERR_IO;
  }
  const int version = LDAP_VERSION3;
  struct timeval limit = {settings.timeout, 0};
  (void)ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  (void)ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  (void)ldap_set_option(ld, LDAP_OPT_RESTART, LDAP_OPT_ON);
  (void)ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &limit);
  (void)ldap_set_option(ld, LDAP_OPT_TIMEOUT, &limit);
  const Scheme scheme = scheme_of(uri);
  const bool starttls = scheme == Scheme::kLdap && settings.tls == Tls::kStartTls;
  if (starttls || scheme == Scheme::kLdaps) {
    // The certificate must chain to the CA and name the host of the URI; a handle of its own
    // keeps these settings whatever the library's configuration files say.
    const int demand = LDAP_OPT_X_TLS_DEMAND;
    const int client = 0;
    // libldap bounds the TLS handshake by the network time limit only on connections it opens
    // asynchronously; otherwise a server that never answers the handshake keeps it spinning.
    if (ldap_set_option(ld, LDAP_OPT_CONNECT_ASYNC, LDAP_OPT_ON) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) != LDAP_OPT_SUCCESS ||
        (settings.ca_file != nullptr &&
         ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, settings.ca_file) != LDAP_OPT_SUCCESS) ||
        ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &client) != LDAP_OPT_SUCCESS) {
      report("unable to set up TLS for ", uri, "check AXO_LDAP_CA_FILE");
      (void)ldap_unbind_ext_s(ld, nullptr, nullptr);
      return ERR_IO;
    }
  }
  int rc = ldap_connect(ld);
  if (rc != LDAP_SUCCESS) {
    report_ld(ld, rc, "unable to reach ", uri);
    (void)ldap_unbind_ext_s(ld, nullptr, nullptr);
    return ERR_IO;
  }
  // A server that stops reading must not hold a write up either.
  int fd = -1;
  if (ldap_get_option(ld, LDAP_OPT_DESC, &fd) == LDAP_OPT_SUCCESS && fd >= 0)
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (starttls) {
    rc = ldap_start_tls_s(ld, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
      report_ld(ld, rc, "StartTLS failed at ", uri);
      (void)ldap_unbind_ext_s(ld, nullptr, nullptr);
      return ERR_IO;
    }
  }
  if (c.search_bind && settings.bind_dn != nullptr) {
    const int status = search_bind(ld, uri);
    if (status != 0) {
      (void)ldap_unbind_ext_s(ld, nullptr, nullptr);
      return status;
    }
  }
  *out = ld;
  return 0;
}

bool lost(int rc) { return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR; }

// Runs `op` (an operation on the connection giving an LDAP result code) on the kept connection.
// When there is none, or the kept one turns out lost, the URIs are tried in order: the first that
// connects (with TLS and the search bind) and answers the operation in time is kept. A connection
// that was lost or timed out is dropped; one kept connection that times out is not retried, so a
// request waits at most one time limit per URI. Returns the result code, or -status when no
// connection answered.
template <class Op>
int with_conn(Conn* c, Op op) {
  if (c->ld != nullptr) {
    const int rc = op(c->ld);
    if (!lost(rc) && rc != LDAP_TIMEOUT) return rc;
    report_ld(c->ld, rc, "the directory failed on the connection for the ", c->what);
    drop(c);
    if (rc == LDAP_TIMEOUT) return -ERR_IO;
  }
  static str uri;
  std::string_view rest = settings.uris;
  for (;;) {
    const std::string_view one = next_uri(&rest);
    if (one.empty()) return -ERR_IO;
    if (!str_copyb(&uri, one.data(), static_cast<uint32_t>(one.size()))) return -ERR_IO;
    const int status = open_uri(uri.s, *c, &c->ld);
    if (status == ERR_CONFIG) return -ERR_CONFIG;
    if (status != 0) continue;
    const int rc = op(c->ld);
    if (!lost(rc) && rc != LDAP_TIMEOUT) return rc;
    report_ld(c->ld, rc, "the directory failed at ", uri.s);
    drop(c);
  }
}

[[nodiscard]] bool copy_value(str* to, const struct berval* v) {
  return str_copyb(to, v->bv_val, static_cast<uint32_t>(v->bv_len));
}

int copy_entry(LDAP* ld, LDAPMessage* e, char* const* attrs, int password_attr, Entry* entry) {
  char* dn = ldap_get_dn(ld, e);
  const bool ok = dn != nullptr && str_copys(&entry->dn, dn);
  ldap_memfree(dn);
  if (!ok) return ERR_IO;
  for (int i = 0; attrs[i] != nullptr && i < Entry::kMaxAttrs; ++i) {
    struct berval** values = ldap_get_values_len(ld, e, attrs[i]);
    if (values == nullptr) continue;
    int status = 0;
    if (i == password_attr) {
      for (int v = 0; values[v] != nullptr && entry->password_count < Entry::kMaxPasswords; ++v) {
        if (!copy_value(&entry->passwords[entry->password_count], values[v])) status = ERR_IO;
        ++entry->password_count;
      }
      for (int v = 0; values[v] != nullptr; ++v)
        explicit_bzero(values[v]->bv_val, values[v]->bv_len);
    } else if (values[0] != nullptr) {
      if (!copy_value(&entry->first[i], values[0])) status = ERR_IO;
      entry->has[i] = true;
    }
    ldap_value_free_len(values);
    if (status != 0) return status;
  }
  return 0;
}

}  // namespace

void Entry::clear() noexcept {
  str_truncate(&dn, 0);
  for (int i = 0; i < kMaxAttrs; ++i) {
    has[i] = false;
    str_truncate(&first[i], 0);
  }
  forget_passwords();
}

void Entry::forget_passwords() noexcept {
  for (str& p : passwords) {
    if (p.s != nullptr) explicit_bzero(p.s, p.size);
    str_truncate(&p, 0);
  }
  password_count = 0;
}

int dir_start(const DirSettings& s) noexcept {
  settings = s;
  // A server that closes the connection must not end the module by a signal on the next write.
  signal(SIGPIPE, SIG_IGN);
  std::string_view rest = settings.uris;
  static str uri;
  int count = 0;
  for (std::string_view one; !(one = next_uri(&rest)).empty(); ++count) {
    if (!str_copyb(&uri, one.data(), static_cast<uint32_t>(one.size()))) return ERR_CONFIG;
    LDAPURLDesc* desc = nullptr;
    const int rc = ldap_url_parse(uri.s, &desc);
    ldap_free_urldesc(desc);
    if (rc != LDAP_URL_SUCCESS || scheme_of(one) == Scheme::kOther) {
      msg_error("AXO_LDAP_URI: not an ldap://, ldaps:// or ldapi:// URI: ", uri.s, nullptr, nullptr,
                nullptr, nullptr, 0);
      return ERR_CONFIG;
    }
  }
  if (count == 0) {
    msg_error("AXO_LDAP_URI is not set", nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    return ERR_CONFIG;
  }
  if ((settings.bind_dn == nullptr) != (settings.bind_pw_file == nullptr)) {
    msg_error("AXO_LDAP_BIND_DN and AXO_LDAP_BIND_PW_FILE go together", nullptr, nullptr, nullptr,
              nullptr, nullptr, 0);
    return ERR_CONFIG;
  }
  if (settings.bind_pw_file != nullptr) {
    char pw[kMaxPasswordFile + 1];
    const int len = read_password(pw, sizeof pw);
    explicit_bzero(pw, sizeof pw);
    if (len <= 0) return ERR_CONFIG;
  }
  return 0;
}

int dir_search(const char* filter, char* const* attrs, int password_attr, Entry* entry) noexcept {
  entry->clear();
  LDAPMessage* res = nullptr;
  struct timeval limit = {settings.timeout, 0};
  const int rc = with_conn(&search_conn, [&](LDAP* ld) {
    ldap_msgfree(res);
    res = nullptr;
    // Two are enough to tell that the filter is ambiguous.
    return ldap_search_ext_s(ld, settings.base, LDAP_SCOPE_SUBTREE, filter,
                             const_cast<char**>(attrs), 0, nullptr, nullptr, &limit, 2, &res);
  });
  int status = ERR_IO;
  if (rc < 0) {
    status = -rc;
  } else if (rc == LDAP_SUCCESS || rc == LDAP_SIZELIMIT_EXCEEDED) {
    const int found = ldap_count_entries(search_conn.ld, res);
    if (found == 1) {
      status = copy_entry(search_conn.ld, ldap_first_entry(search_conn.ld, res), attrs,
                          password_attr, entry);
      if (status == 0) reported = false;
    } else if (found == 0 && rc == LDAP_SUCCESS) {
      status = ERR_PERMANENT;
      reported = false;
    } else {
      msg_error("more than one entry matches the filter under ", settings.base, ": none is used",
                nullptr, nullptr, nullptr, 0);
      status = ERR_PERMANENT;
    }
  } else if (rc == LDAP_NO_SUCH_OBJECT || rc == LDAP_INSUFFICIENT_ACCESS ||
             rc == LDAP_INVALID_DN_SYNTAX || rc == LDAP_FILTER_ERROR || rc == LDAP_REFERRAL ||
             rc == LDAP_UNWILLING_TO_PERFORM || rc == LDAP_INAPPROPRIATE_AUTH ||
             rc == LDAP_STRONG_AUTH_REQUIRED || rc == LDAP_CONFIDENTIALITY_REQUIRED ||
             rc == LDAP_UNDEFINED_TYPE) {
    report_ld(search_conn.ld, rc, "the directory refused the search under ", settings.base);
    status = ERR_CONFIG;
  } else if (search_conn.ld != nullptr) {
    report_ld(search_conn.ld, rc, "the search failed under ", settings.base);
  }
  ldap_msgfree(res);
  if (status != 0) entry->clear();
  return status;
}

int dir_bind(std::string_view dn, std::string_view password) noexcept {
  if (dn.empty() || password.empty()) return ERR_PERMANENT;
  static str name;
  if (!str_copyb(&name, dn.data(), static_cast<uint32_t>(dn.size()))) return ERR_IO;
  struct berval cred = {static_cast<ber_len_t>(password.size()),
                        const_cast<char*>(password.data())};
  const int rc = with_conn(&bind_conn, [&](LDAP* ld) {
    return ldap_sasl_bind_s(ld, name.s, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  });
  if (rc < 0) return -rc == ERR_CONFIG ? ERR_IO : -rc;
  if (rc == LDAP_SUCCESS) {
    reported = false;
    return 0;
  }
  // Refused credentials, an entry without a password, an account the directory keeps locked.
  if (rc == LDAP_INVALID_CREDENTIALS || rc == LDAP_INAPPROPRIATE_AUTH ||
      rc == LDAP_UNWILLING_TO_PERFORM) {
    reported = false;
    return ERR_PERMANENT;
  }
  if (bind_conn.ld != nullptr) report_ld(bind_conn.ld, rc, "the bind failed at the ", "directory");
  return ERR_IO;
}

void dir_stop() noexcept {
  drop(&search_conn);
  drop(&bind_conn);
}

}  // namespace axo::ldap
