// A private OpenLDAP slapd for tests and benchmarks: its own configuration, database, certificate
// authority and certificates in a temporary directory, listening on ldapi:// there and on loopback
// ports (ldap:// with StartTLS, ldaps://), stopped by its process id when the object goes. A server
// that cannot be had says why in error(); the caller skips with that reason.
#ifndef AXO_TESTS_LDAP_SLAPD_H
#define AXO_TESTS_LDAP_SLAPD_H

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "tests/support/testkit.h"

namespace axo::test::ldap {

constexpr char kBase[] = "dc=example,dc=org";
// May read userPassword; its password is in reader_pw_file().
constexpr char kReaderDn[] = "cn=reader,dc=example,dc=org";

class Slapd {
 public:
  // `tls`: with a certificate for 127.0.0.1 (and not for 127.0.0.2, where it listens too) from a CA
  // made here (StartTLS and ldaps://); without, the server refuses StartTLS. `entries`: LDIF added
  // to the base entries before start.
  Slapd(bool tls, const std::string& entries);
  ~Slapd();
  Slapd(const Slapd&) = delete;
  Slapd& operator=(const Slapd&) = delete;

  const std::string& error() const { return error_; }
  std::string ldapi_uri() const;
  std::string ldap_uri(const std::string& host = "127.0.0.1") const;
  std::string ldaps_uri(const std::string& host = "127.0.0.1") const;
  std::string ca_file() const { return dir_ / "ca.pem"; }
  // A CA that vouches for no certificate of this server.
  std::string other_ca_file() const { return dir_ / "other-ca.pem"; }
  std::string reader_pw_file() const { return dir_ / "reader.pw"; }
  const std::string& dir() const { return dir_.path(); }

  [[nodiscard]] bool start();
  [[nodiscard]] bool stop();

 private:
  bool make_certificates();
  bool ready();

  TempDir dir_;
  uint16_t port_ = 0;
  uint16_t tls_port_ = 0;
  bool tls_ = false;
  pid_t pid_ = -1;
  std::string error_;
};

// A loopback TCP port that was free a moment ago.
uint16_t free_tcp_port();

// The value a tool of the system makes for `password`: slappasswd for "{SSHA}", "{SHA}" and
// "{ARGON2}", mkpasswd for "yescrypt", openssl for "sha512crypt".
std::string hash_with_tool(const std::string& scheme, const std::string& password);

}  // namespace axo::test::ldap

#endif
