// smtp-sasl-server PORTFILE: a small SMTP service on libaxo-sasl, the peer that real SMTP clients
// (swaks, Python's smtplib) authenticate against in the tests and the demo. Listens on a free
// loopback port, whose number it writes to PORTFILE, and serves one connection after another
// until SIGTERM: EHLO advertises the enabled mechanisms, AUTH runs an exchange with base64 lines
// and "334" continuations (RFC 4954), answered 235, 535, 454 or a 5xx for a bad exchange.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "axo/protocol.h"
#include "axo/sasl.h"
#include "clients/sasltest/sasltest_base64.h"

extern "C" {
const char program[] = "smtp-sasl-server";
}

namespace {

using axo::sasltest::base64_decode;
using axo::sasltest::base64_encode;

struct Connection {
  FILE* in;
  FILE* out;
  void reply(const std::string& line) {
    fputs((line + "\r\n").c_str(), out);
    fflush(out);
  }
  // The next line without its CR LF (or LF); false when the client has gone.
  bool line(std::string* text) {
    text->clear();
    int c;
    while ((c = fgetc(in)) != EOF && c != '\n') text->push_back(static_cast<char>(c));
    if (c == EOF && text->empty()) return false;
    if (!text->empty() && text->back() == '\r') text->pop_back();
    return true;
  }
};

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// One AUTH command: its exchange to the end, and the reply that ends it.
void authenticate(Connection& conn, sasl_exchange* ex, const std::string& args, bool* done) {
  if (*done) return conn.reply("503 5.5.1 Already authenticated");
  const size_t space = args.find(' ');
  const std::string name = args.substr(0, space);
  str challenge = {}, response = {}, encoded = {};
  int result;
  if (space == std::string::npos) {
    result = sasl_start(ex, name.c_str(), nullptr, &challenge);
  } else {
    const std::string initial = args.substr(space + 1);
    // "=" is an empty initial response.
    if (initial != "=" && !base64_decode(initial, &response)) {
      str_free(&response);
      return conn.reply("501 5.5.2 Cannot decode the initial response");
    }
    result = sasl_start(ex, name.c_str(), &response, &challenge);
  }
  std::string line;
  while (result == SASL_CONTINUE) {
    if (!base64_encode(std::string_view(challenge.s, challenge.len), &encoded)) {
      sasl_end(ex);
      result = SASL_UNAVAILABLE;
      break;
    }
    conn.reply("334 " + std::string(encoded.s, encoded.len));
    if (!conn.line(&line) || line == "*") {
      sasl_end(ex);
      result = -1;
      break;
    }
    if (!base64_decode(line, &response)) {
      sasl_end(ex);
      result = -2;
      break;
    }
    result = ex->step(ex, &response, &challenge);
  }
  if (response.s != nullptr) explicit_bzero(response.s, response.size);
  str_free(&response);
  str_free(&challenge);
  str_free(&encoded);
  switch (result) {
    case SASL_ACCEPTED:
      *done = true;
      fprintf(stderr, "smtp-sasl-server: authenticated %s\n", axo_fact_username);
      return conn.reply("235 2.7.0 Authentication successful");
    case SASL_REJECTED:
      return conn.reply("535 5.7.8 Authentication credentials invalid");
    case SASL_UNAVAILABLE:
      return conn.reply("454 4.7.0 Temporary authentication failure");
    case SASL_UNKNOWN_MECHANISM:
      return conn.reply("504 5.5.4 Unrecognized authentication type");
    case -1:
      return conn.reply("501 5.7.0 Authentication cancelled");
    case -2:
      return conn.reply("501 5.5.2 Cannot decode the response");
    default:  // an initial response refused, a malformed response
      return conn.reply("501 5.5.2 Authentication exchange malformed");
  }
}

void serve(int fd) {
  Connection conn{fdopen(fd, "r"), fdopen(dup(fd), "w")};
  if (conn.in == nullptr || conn.out == nullptr) return;
  static sasl_exchange ex;
  sasl_init(&ex);
  const std::string host = ex.domain != nullptr ? ex.domain : "localhost";
  bool authenticated = false;
  conn.reply("220 " + host + " ESMTP axo test service");
  std::string line;
  while (conn.line(&line)) {
    const std::string verb = upper(line.substr(0, line.find(' ')));
    const std::string args = line.size() > verb.size() ? line.substr(verb.size() + 1) : "";
    if (verb == "EHLO") {
      std::string mechanisms;
      for (const sasl_mechanism* m = sasl_mechanisms; m != nullptr; m = m->next)
        mechanisms += std::string(" ") + m->name;
      if (mechanisms.empty()) {
        conn.reply("250 " + host);
      } else {
        conn.reply("250-" + host);
        conn.reply("250 AUTH" + mechanisms);
      }
    } else if (verb == "HELO" || verb == "NOOP" || verb == "RSET") {
      conn.reply("250 " + host);
    } else if (verb == "AUTH") {
      authenticate(conn, &ex, args, &authenticated);
    } else if (verb == "QUIT") {
      conn.reply("221 2.0.0 Bye");
      break;
    } else {
      conn.reply("502 5.5.2 Command not implemented");
    }
  }
  sasl_end(&ex);
  fclose(conn.in);
  fclose(conn.out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: smtp-sasl-server PORTFILE\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
    perror("smtp-sasl-server: listen");
    return 1;
  }
  // Written whole under another name, then moved: a reader never sees half a number.
  const std::string temp = std::string(argv[1]) + ".tmp";
  FILE* f = fopen(temp.c_str(), "w");
  if (f == nullptr || fprintf(f, "%u\n", ntohs(address.sin_port)) < 0 || fclose(f) != 0 ||
      rename(temp.c_str(), argv[1]) != 0) {
    perror("smtp-sasl-server: port file");
    return 1;
  }
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) serve(fd);
  }
}
