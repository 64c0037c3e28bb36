// axo-ldap-local per request on a directory of 10,000 entries in a slapd started here (over
// ldapi://): a lookup, an authentication by the bind method and one by the compare method (a
// plain-text stored value), each beside its floor measured in the same run: the local-socket
// floor (a minimal server answering the same bytes) plus the same operations run directly through
// libldap on kept connections (ldap_search_ext_s, and ldap_sasl_bind_s for the bind method).
// Target: at most 1.3 times that floor.
//
// Usage: ldap-bench BUILD
#include <ldap.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/ldap/slapd.h"

namespace {

using namespace axo::bench;
using axo::test::ldap::kBase;
using axo::test::ldap::kReaderDn;
using axo::test::ldap::Slapd;

constexpr int kRounds = 5;
constexpr int kRequests = 300;
constexpr double kTarget = 1.30;
constexpr int kAccounts = 10000;
constexpr char kAccount[] = "user4321";
constexpr char kPassword[] = "pw4321";
constexpr char kFilter[] = "(&(objectClass=posixAccount)(uid=user4321))";

// Builds type, length, value items after the two leading bytes 2 and 0, and ends with a zero byte.
// For user4321 alone that is 2 0 1 8 user4321 0, 13 bytes; with the password, 3 6 pw4321 goes in
// before the last zero, 21 bytes. A length takes one byte, so neither constant may be longer than
// 255.
std::string request(bool with_password) {
  std::string r = {2, 0, 1, static_cast<char>(sizeof kAccount - 1)};
  r += kAccount;
  if (with_password) {
    r += {3, static_cast<char>(sizeof kPassword - 1)};
    r += kPassword;
  }
  return r + '\0';
}

// The parent ou comes first because a child cannot be added before it, and a blank line ends each
// record. Number 4321 gives uid user4321, uidNumber 14321 and password pw4321, which kAccount,
// kPassword and kFilter rely on, so kAccounts must stay above 4321.
std::string entries() {
  std::string ldif =
      "dn: ou=people," + std::string(kBase) + "\nobjectClass: organizationalUnit\nou: people\n\n";
  for (int i = 0; i < kAccounts; ++i) {
    const std::string n = std::to_string(i);
    ldif += "dn: uid=user" + n + ",ou=people," + kBase +
            "\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\nuid: user" + n +
            "\ncn: User " + n + "\nsn: " + n + "\nuidNumber: " + std::to_string(10000 + i) +
            "\ngidNumber: 100\nhomeDirectory: /home/user" + n +
            "\nloginShell: /bin/sh\nmail: user" + n + "@example.org\nuserPassword: pw" + n + "\n\n";
  }
  return ldif;
}

// A kept connection of libldap's own, as the module would hold it.
LDAP* connect(const std::string& uri, bool as_reader) {
  LDAP* ld = nullptr;
  const int v3 = LDAP_VERSION3;
  // This only prepares the handle; the connection opens with the first operation, which for an
  // anonymous handle is its first search or bind.
  if (ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS) die("ldap_initialize");
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
  if (as_reader) {
    char pw[] = "reader-s3cret";
    // The length leaves out the terminating zero, which would otherwise be sent as part of the
    // password.
    struct berval cred = {sizeof pw - 1, pw};
    if (ldap_sasl_bind_s(ld, kReaderDn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr) !=
        LDAP_SUCCESS)
      die("bind as the reader");
  }
  return ld;
}

// The search the module makes, with the attributes it asks for; the values read.
bool search(LDAP* ld, bool with_password, std::string* dn) {
  // Without the password the ninth slot is null and ends the list after mail, so userPassword is
  // neither requested nor read by the loop below.
  const char* attrs[] = {"uid",        "uidNumber", "gidNumber",
                         "gecos",      "cn",        "homeDirectory",
                         "loginShell", "mail",      with_password ? "userPassword" : nullptr,
                         nullptr};
  struct timeval limit = {5, 0};
  LDAPMessage* res = nullptr;
  // A size limit of 2 is enough to notice a second match: two entries fail the count below, and
  // more than two make the search itself fail.
  const int rc = ldap_search_ext_s(ld, kBase, LDAP_SCOPE_SUBTREE, kFilter,
                                   const_cast<char**>(attrs), 0, nullptr, nullptr, &limit, 2, &res);
  bool ok = rc == LDAP_SUCCESS && ldap_count_entries(ld, res) == 1;
  if (ok) {
    LDAPMessage* e = ldap_first_entry(ld, res);
    // libldap allocates the name, so it is copied out before being freed. The caller's dn changes
    // only when exactly one entry was found.
    char* name = ldap_get_dn(ld, e);
    *dn = name;
    ldap_memfree(name);
    // The values are dropped at once; fetching them is here for its decoding cost. The entries
    // hold no gecos, so that fetch gives null, which the free function accepts.
    for (int i = 0; attrs[i] != nullptr; ++i) {
      berval** v = ldap_get_values_len(ld, e, attrs[i]);
      ldap_value_free_len(v);
    }
  }
  // Freed on failure too, since a search can fail and still leave a result behind.
  ldap_msgfree(res);
  return ok;
}

bool bind_as(LDAP* ld, const std::string& dn) {
  char pw[] = "pw4321";
  struct berval cred = {sizeof pw - 1, pw};
  return ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr) ==
         LDAP_SUCCESS;
}

// Microseconds per request for the three things timed in one row; main adds the last two to form
// the floor.
struct Row {
  const char* what;
  double module_us;
  double socket_floor_us;
  double direct_us;
};

// The label also names the socket and log files in dir, so each row needs its own.
Row local_row(const char* what, const std::string& module, const std::vector<std::string>& env,
              const std::string& dir, const std::string& req, const std::function<bool()>& direct) {
  const std::string sock = dir + "/" + what + ".sock";
  Child server(spawn_server({module, sock}, env, dir + "/" + what + ".log"));
  const sockaddr_un address = unix_address(sock);
  // One answer serves twice: it proves that the module accepts the account, by a zero first byte,
  // and it becomes the canned reply of the floor server, so both send the same bytes.
  const std::string answer = local_exchange(address, req);
  if (answer.size() < 3 || answer[0] != 0)
    die(std::string(what) + ": the module does not accept the account");
  Child floor(fork_local_floor(dir + "/" + what + "-floor.sock", answer));
  const sockaddr_un floor_address = unix_address(dir + "/" + what + "-floor.sock");
  // The three are timed in turn so that other load falls on them alike. The results come back in
  // the order of this list, which the return statement depends on.
  const std::vector<double> us =
      interleaved({[&] { return local_exchange(address, req) == answer; },
                   [&] { return local_exchange(floor_address, req) == answer; }, direct},
                  50, kRequests, kRounds);
  return {what, us[0], us[1], us[2]};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: ldap-bench BUILD\n");
    return 2;
  }
  // Writing to a peer that has gone then fails with an error instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  const std::string bin = std::string(argv[1]) + "/bin";
  char pattern[] = "/tmp/axo-ldap-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) die("mkdtemp");
  const std::string dir = pattern;
  set_identity("ldap-bench", dir);

  // Static, so that a run ended by die() stops the server too.
  static Slapd slapd(false, entries());
  if (!slapd.error().empty()) die("slapd: " + slapd.error());
  const std::string uri = slapd.ldapi_uri();
  const std::vector<std::string> common = {"AXO_LDAP_URI=" + uri,
                                           "AXO_LDAP_BASE=" + std::string(kBase)};
  // The three environments differ only in what is added here; bind_env stays at the common
  // settings and names no AXO_LDAP_AUTH.
  std::vector<std::string> lookup_env = common, bind_env = common, compare_env = common;
  lookup_env.push_back("AXO_LOOKUP_SECRET=");
  compare_env.push_back("AXO_LDAP_AUTH=compare");
  compare_env.push_back("AXO_LDAP_BIND_DN=" + std::string(kReaderDn));
  compare_env.push_back("AXO_LDAP_BIND_PW_FILE=" + slapd.reader_pw_file());

  // A bind changes the identity of its whole connection. With a separate binder, the searches on
  // the anonymous handle stay anonymous after user4321 has bound, and only reader asks for
  // userPassword.
  LDAP* anonymous = connect(uri, false);
  LDAP* reader = connect(uri, true);
  LDAP* binder = connect(uri, false);
  const std::string module = bin + "/axo-ldap-local";
  std::vector<Row> rows;
  std::string dn;
  rows.push_back(local_row("lookup", module, lookup_env, dir, request(false),
                           [&] { return search(anonymous, false, &dn); }));
  // The search must come first, as it fills the dn that the bind then uses.
  rows.push_back(local_row("bind method", module, bind_env, dir, request(true),
                           [&] { return search(anonymous, false, &dn) && bind_as(binder, dn); }));
  // The direct part only fetches the stored password; comparing it is not counted in the floor.
  rows.push_back(local_row("compare method", module, compare_env, dir, request(true),
                           [&] { return search(reader, true, &dn); }));
  for (LDAP* ld : {anonymous, reader, binder}) ldap_unbind_ext_s(ld, nullptr, nullptr);

  printf(
      "axo-ldap-local per request, one account of %d entries in a slapd over ldapi://; best of %d\n"
      "rounds of %d requests, the module, the floor server and the direct calls in turn\n"
      "floor: the local-socket floor server answering the same bytes + the same search (and\n"
      "bind) through libldap on kept connections in this process (target <= %.2fx)\n\n",
      kAccounts, kRounds, kRequests, kTarget);
  printf("%-16s %10s %12s %10s %10s %8s\n", "request", "us/req", "socket floor", "direct us",
         "floor us", "ratio");
  for (const Row& r : rows) {
    // With 250 us for the module, 40 for the socket and 160 direct, the floor is 200 and the ratio
    // 1.25, which meets the target.
    const double floor = r.socket_floor_us + r.direct_us;
    const double ratio = r.module_us / floor;
    printf("%-16s %10.1f %12.1f %10.1f %10.1f %7.2fx %s\n", r.what, r.module_us, r.socket_floor_us,
           r.direct_us, floor, ratio, ratio <= kTarget ? "met" : "MISSED");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
