// A private slapd in a temporary directory, configured with a slapd.conf of its own.
#include "tests/ldap/slapd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace axo::test::ldap {
namespace {

// Opens a connection and closes it again without sending anything. It asks only whether something
// listens on the port, not whether it speaks LDAP.
bool can_connect_tcp(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// An ldapi URI carries the socket path where the host would stand, so its slashes must be encoded:
// /tmp/a/ldapi becomes %2Ftmp%2Fa%2Fldapi. Other special characters are left as they are.
std::string encoded_path(const std::string& path) {
  std::string out;
  for (const char c : path) out += c == '/' ? std::string("%2F") : std::string(1, c);
  return out;
}

// Without a line break find() gives npos, and the whole text is returned.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

// Binds to port 0 so that the kernel picks a port, reads it back and releases it. The port is not
// reserved afterwards, so use it soon. 0 means that none was found.
uint16_t free_tcp_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// The crypt schemes come back bare, those of slappasswd with their prefix. An empty string means
// that the tool failed.
std::string hash_with_tool(const std::string& scheme, const std::string& password) {
  Command c;
  if (scheme == "yescrypt") {
    c.argv = {"mkpasswd", "-m", "yescrypt", password};
  } else if (scheme == "sha512crypt") {
    c.argv = {"openssl", "passwd", "-6", password};
  } else if (scheme == "{ARGON2}") {
    // slappasswd knows {ARGON2} only once the module is loaded, as does slapd, whose configuration
    // loads it as well.
    c.argv = {"slappasswd", "-o", "module-load=argon2", "-h", scheme, "-s", password};
  } else {
    c.argv = {"slappasswd", "-h", scheme, "-s", password};
  }
  const Outcome o = run(c);
  return o.status == 0 ? first_line(o.out) : "";
}

// Prepares everything in a temporary directory, loads the entries with slapadd and then starts the
// server. A failure ends the constructor early and leaves its reason in error_, which the caller
// has to look at first.
Slapd::Slapd(bool tls, const std::string& entries) : tls_(tls) {
  if (access("/usr/sbin/slapd", X_OK) != 0) {
    error_ = "no /usr/sbin/slapd (Debian's slapd package)";
    return;
  }
  if (tls && !make_certificates()) return;
  const std::string rootpw = hash_with_tool("{SSHA}", "root-s3cret");
  const std::string readerpw = hash_with_tool("{SSHA}", "reader-s3cret");
  if (rootpw.empty() || readerpw.empty()) {
    error_ = "slappasswd failed";
    return;
  }
  // The module gets the reader's password as plain text from this file, while the directory holds
  // its hash. The two must stay the same password.
  write_file(reader_pw_file(), "reader-s3cret\n", 0600);
  // The / binds tighter than the +, so in the last lines the line break is part of the joined file
  // name and ends the setting.
  std::string conf =
      "include /etc/ldap/schema/core.schema\n"
      "include /etc/ldap/schema/cosine.schema\n"
      "include /etc/ldap/schema/nis.schema\n"
      "include /etc/ldap/schema/inetorgperson.schema\n"
      "modulepath /usr/lib/ldap\n"
      "moduleload back_mdb\n"
      "moduleload argon2\n"
      "pidfile " +
      dir_ / "slapd.pid\n" + "argsfile " + dir_ / "slapd.args\n";
  // Without these lines slapd has no certificate and refuses StartTLS, which is what a server made
  // with tls false is for.
  if (tls)
    conf += "TLSCACertificateFile " + (dir_ / "ca.pem") + "\nTLSCertificateFile " +
            (dir_ / "server.pem") + "\nTLSCertificateKeyFile " + (dir_ / "server.key") + "\n";
  // slapd uses the first access rule that fits, so the one for userPassword must come before the
  // general one. "auth" lets an unbound client log in against the value without reading it;
  // everything else can be read without binding, which the bind method's search relies on.
  conf += std::string("database mdb\nmaxsize 1073741824\nsuffix \"") + kBase +
          "\"\nrootdn \"cn=admin," + kBase + "\"\nrootpw " + rootpw + "\ndirectory " +
          (dir_ / "db") +
          "\nindex objectClass,uid,mail eq\n"
          "access to attrs=userPassword by dn.exact=\"" +
          kReaderDn +
          "\" read by anonymous auth by * none\n"
          "access to * by * read\n";
  write_file(dir_ / "slapd.conf", conf);
  // The database directory must exist before slapadd runs, as the mdb backend does not create it.
  mkdir((dir_ / "db").c_str(), 0700);
  // The base entry comes first, then the reader, then the caller's entries, so parents precede
  // what lies below them.
  const std::string ldif = std::string("dn: ") + kBase +
                           "\nobjectClass: dcObject\nobjectClass: organization\no: Example\ndc: "
                           "example\n\ndn: " +
                           kReaderDn +
                           "\nobjectClass: simpleSecurityObject\nobjectClass: organizationalRole\n"
                           "cn: reader\nuserPassword: " +
                           readerpw + "\n\n" + entries;
  write_file(dir_ / "data.ldif", ldif);
  // slapadd writes the database files directly, so it has to finish before the server is started
  // on them.
  const Outcome added = run(Command{
      .argv = {"/usr/sbin/slapadd", "-q", "-f", dir_ / "slapd.conf", "-l", dir_ / "data.ldif"}});
  if (added.status != 0) {
    error_ = "slapadd failed: " + added.out + added.err;
    return;
  }
  // The ports are kept as members so that a later start() listens where the first one did.
  port_ = free_tcp_port();
  // A probed port is free again once it is known: the second probe may give the first one's.
  tls_port_ = free_tcp_port();
  while (tls_port_ == port_) tls_port_ = free_tcp_port();
  (void)start();
}

Slapd::~Slapd() {
  if (pid_ > 0) (void)stop();
}

// Makes two CAs. The first signs the server's certificate; the second signs nothing and serves as
// the CA that does not match.
bool Slapd::make_certificates() {
  const std::string ext = dir_ / "server.ext";
  write_file(ext,
             "subjectAltName = IP:127.0.0.1\nbasicConstraints = CA:FALSE\n"
             "keyUsage = digitalSignature, keyEncipherment\nextendedKeyUsage = serverAuth\n");
  // A self-signed CA certificate and its key, as `stem`.pem and `stem`.key.
  const auto ca = [&](const std::string& stem, const std::string& cn) {
    // -nodes leaves the key unencrypted, so nothing asks for a passphrase.
    return std::vector<std::string>{"openssl",
                                    "req",
                                    "-x509",
                                    "-newkey",
                                    "ec",
                                    "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1",
                                    "-nodes",
                                    "-keyout",
                                    dir_ / (stem + ".key"),
                                    "-out",
                                    dir_ / (stem + ".pem"),
                                    "-days",
                                    "2",
                                    "-subj",
                                    "/CN=" + cn,
                                    "-addext",
                                    "basicConstraints=critical,CA:TRUE",
                                    "-addext",
                                    "keyUsage=critical,keyCertSign,cRLSign"};
  };
  // The order matters: the last step needs the CA's certificate and key and the server's signing
  // request from the steps before.
  const std::vector<std::vector<std::string>> steps = {
      ca("ca", "axo test CA"),
      ca("other-ca", "axo other CA"),
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", dir_ / "server.key", "-out", dir_ / "server.csr", "-subj", "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", dir_ / "server.csr", "-CA", dir_ / "ca.pem", "-CAkey",
       dir_ / "ca.key", "-CAcreateserial", "-out", dir_ / "server.pem", "-days", "2", "-extfile",
       ext},
  };
  for (const auto& argv : steps) {
    const Outcome o = run(Command{.argv = argv, .cwd = dir_.path()});
    if (o.status != 0) {
      error_ = "openssl failed: " + o.err;
      return false;
    }
  }
  return true;
}

std::string Slapd::ldapi_uri() const { return "ldapi://" + encoded_path(dir_ / "ldapi"); }

std::string Slapd::ldap_uri(const std::string& host) const {
  return "ldap://" + host + ":" + std::to_string(port_);
}

std::string Slapd::ldaps_uri(const std::string& host) const {
  return "ldaps://" + host + ":" + std::to_string(tls_port_);
}

// Can be called again after stop(): it uses the same configuration, database and ports.
bool Slapd::start() {
  // 127.0.0.2 is the same server under an address that its certificate does not name.
  std::string urls = ldapi_uri();
  for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
    urls += " ldap://" + std::string(host) + ":" + std::to_string(port_) + "/";
    if (tls_) urls += " ldaps://" + std::string(host) + ":" + std::to_string(tls_port_) + "/";
  }
  // The -d option, even at level 0, keeps slapd in the foreground. Otherwise it would detach, and
  // pid_ would name a process that has already ended.
  std::vector<std::string> args = {"/usr/sbin/slapd",   "-d", "0", "-f",
                                   dir_ / "slapd.conf", "-h", urls};
  // These pointers lead into the strings of `args`, which must not change or go away before
  // execv().
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log = dir_ / "slapd.log";
  pid_ = fork();
  if (pid_ == 0) {
    const int null = open("/dev/null", O_RDONLY);
    // Opened for appending, so the output from before a restart is kept.
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(null, 0);
    dup2(out, 1);
    dup2(out, 2);
    execv(argv[0], argv.data());
    // Reached only if execv() fails. _exit() leaves without running the exit handlers and buffers
    // copied from the test process.
    _exit(127);
  }
  if (ready()) return true;
  error_ = "slapd did not start: " + read_file(log);
  return false;
}

// Waits until every listener accepts connections, trying up to 600 times with 50 ms between, about
// 30 seconds in all.
bool Slapd::ready() {
  for (int i = 0; i < 600; ++i) {
    if (can_connect(dir_ / "ldapi") && can_connect_tcp(port_) &&
        (!tls_ || can_connect_tcp(tls_port_)))
      return true;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The process has ended and been reaped, so its number is dropped; stop() could otherwise
      // signal a stranger that got the same one.
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Waits for the process to be gone, so that the database and ports are released before a new
// start(). Returns false if no server is running.
bool Slapd::stop() {
  if (pid_ <= 0) return false;
  kill(pid_, SIGTERM);
  int status;
  const bool ok = waitpid(pid_, &status, 0) == pid_;
  pid_ = -1;
  return ok;
}

}  // namespace axo::test::ldap
