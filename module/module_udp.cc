// The UDP server: each datagram is one request, answered by one datagram to its sender, over IPv4
// or IPv6. No per-client state and no time limit; one process, or AXO_WORKERS workers on the same
// socket. Process-wide state: the last sender.
#include "module/module_udp.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "axo/module.h"
#include "module/module_udp_guard.h"
#include "serve/serve.h"
#include "util/nodump.h"
#include "util/resolve.h"

namespace {

namespace serve = axo::serve;
using serve::setup_failed;

// The address and port to bind to at start-up, then the sender of the datagram being answered.
axo::util::InetAddress peer;
uint16_t port;

extern "C" void exitfn(int) {
  axo_module_log_shutdown();
  _exit(0);
}

// A port from 1 to 65534 in decimal, nothing after the digits. Larger numbers are refused rather
// than cut to 16 bits, which would bind to a port nobody asked for.
[[nodiscard]] bool parse_port(const char* text) {
  char* end;
  errno = 0;
  const unsigned long n = strtoul(text, &end, 10);
  if (*end != 0 || errno == ERANGE || n == 0 || n >= 65535) return false;
  port = static_cast<uint16_t>(n);
  return true;
}

// Answers datagrams on `sock` until a request's status carries ERR_FATAL; then the module is
// stopped and the result is 0.
int serve_datagrams(int sock) {
  for (;;) {
    peer.length = sizeof peer.storage;
    const ssize_t n =
        recvfrom(sock, axo_module_inbuffer, AXO_MESSAGE_MAX, 0, peer.get(), &peer.length);
    if (n < 0) continue;
    axo_module_inbuflen = static_cast<uint32_t>(n);
    const bool answer =
        axo::module::udp_may_answer(axo_module_inbuffer, axo_module_inbuflen, peer.storage);
    const int code = axo_module_handle_request();
    axo_module_fact_end(static_cast<unsigned>(code) & 0xFF);
    axo_module_log_request();
    // A lost reply is the client's to cover by sending again.
    if (answer)
      while (sendto(sock, axo_module_outbuffer, axo_module_outbuflen, 0, peer.get(), peer.length) <
                 0 &&
             errno == EINTR) {
      }
    if (code & ERR_FATAL) {
      axo_module_stop();
      return 0;
    }
  }
}

void started() { (void)axo_module_log_startup(); }

void stopped() { (void)axo_module_log_shutdown(); }

}  // namespace

extern "C" int udp_main(const char* ip_text, const char* port_text) noexcept {
  serve::install_stop_handler(exitfn);
  // A long-running server (often root) holds every password it checks for a moment.
  axo::util::forbid_dumps(axo::util::CoreLimit::kForGood);
  if (!parse_port(port_text) || !axo::util::resolve_inet(ip_text, port, &peer)) usage();
  const int workers = serve::workers_setting();
  // A socket that the service manager passed is bound already, to what its unit says.
  int sock = serve::activated_socket(AF_UNSPEC, SOCK_DGRAM, "an IPv4 or IPv6 datagram socket");
  if (sock == serve::kActivationUnusable) return ERR_IO;
  if (sock == serve::kNotActivated) {
    sock = socket(peer.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return setup_failed("Could not create socket");
    if (bind(sock, peer.get(), peer.length) != 0) return setup_failed("Could not bind socket");
  }
  axo::module::udp_note_own_address(sock);

  static const serve::Service service = {axo_module_init, started, serve_datagrams, stopped};
  return serve::serve_listener(workers, sock, service);
}
