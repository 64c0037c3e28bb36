// The local-socket server: a UNIX-domain stream socket, one request per connection, many
// connections at once in each process (one, or AXO_WORKERS workers) on the serving layer's loop.
// Each phase of a connection (reading the request, writing the response) has its own time budget,
// so a stalled or trickling client is dropped after it, and holds up no other client meanwhile.
// Process-wide state: the budget, and the module's request buffers, used one request at a time.
#include <stdlib.h>
#include <string.h>

#include <span>

#include "axo/module.h"
#include "serve/serve.h"

namespace {

constexpr int64_t kDefaultTimeout = 1000;

int64_t timeout = kDefaultTimeout;

// The request is the client's bytes up to the end of its stream or its 512th byte, whichever
// comes first; the loop never reads past the 512th. Its answer goes out within a budget of its
// own, then the connection closes; a client that does not read it is simply cut off.
size_t received(axo::serve::Connection& c, std::span<const char> input, bool end) {
  if (!end && input.size() < AXO_MESSAGE_MAX) return 0;
  axo_module_inbuflen = static_cast<uint32_t>(input.size());
  memcpy(axo_module_inbuffer, input.data(), axo_module_inbuflen);
  const int code = axo_module_handle_request();
  axo_module_fact_end(static_cast<unsigned>(code) & 0xFF);
  axo_module_log_request();
  c.set_budget(timeout);
  (void)c.send(reinterpret_cast<const char*>(axo_module_outbuffer), axo_module_outbuflen);
  c.close_after_send();
  // The client has its answer and its end of stream before the module winds down.
  if (code & ERR_FATAL) axo::serve::stop_serving();
  return input.size();
}

axo::serve::Protocol protocol = {
    .input_max = AXO_MESSAGE_MAX,
    .first_budget_ms = kDefaultTimeout,
    .opened = nullptr,
    .received = received,
    .drained = nullptr,
    .closed = nullptr,
};

// Serves until a request's status carries ERR_FATAL; then the module is stopped and the result
// is 0.
int serve_requests(int listener) {
  const int result = axo::serve::serve_connections(listener, protocol);
  if (result != 0) return result;
  axo_module_stop();
  return 0;
}

void started() { (void)axo_module_log_startup(); }

void stopped() { (void)axo_module_log_shutdown(); }

}  // namespace

extern "C" int local_main(const char* socket_path) noexcept {
  timeout = axo::serve::parse_budget(getenv("AXO_LOCAL_TIMEOUT"), kDefaultTimeout);
  protocol.first_budget_ms = timeout;
  static const axo::serve::Service service = {axo_module_init, started, serve_requests, stopped};
  return axo::serve::serve_unix(socket_path, service);
}
