// axo-saslauthd on the serving layer. The loop calls one connection at a time; a check that waits
// for its module holds up the other connections of this process, never a client. Process-wide:
// the module list and the budget, read once, and the reply buffer.
#include "fronts/saslauthd/saslauthd_server.h"

#include <stdlib.h>

#include <new>

#include "axo/protocol.h"
#include "fronts/front_serve.h"
#include "fronts/saslauthd/saslauthd_connection.h"
#include "serve/serve.h"

namespace axo::saslauthd {
namespace {

const char* modules;
int64_t budget_ms = kDefaultBudgetMs;
str out;

// Connections come from malloc: no allocation of ours may throw.
void opened(serve::Connection& c) {
  void* memory = malloc(sizeof(Connection));
  if (memory == nullptr) {
    c.close();
    return;
  }
  c.set_context(new (memory) Connection(modules));
}

size_t received(serve::Connection& c, std::span<const char> input, bool end) {
  auto* connection = static_cast<Connection*>(c.context());
  if (connection == nullptr) return input.size();
  const bool answered = connection->input(std::string_view(input.data(), input.size()), &out) ||
                        (end && connection->truncated(&out));
  if (answered) {
    // The reply has a budget of its own; a client that does not read it is cut off.
    c.set_budget(budget_ms);
    if (out.len > 0) (void)c.send(out.s, out.len);
    str_truncate(&out, 0);
    c.close_after_send();
  } else if (end) {
    c.close();  // nothing was sent: nothing to answer
  }
  return input.size();
}

void closed(serve::Connection& c, serve::Closed) {
  if (auto* connection = static_cast<Connection*>(c.context())) {
    connection->~Connection();
    free(connection);
  }
  c.set_context(nullptr);
}

serve::Protocol protocol = {
    .input_max = kRequestMax,
    .first_budget_ms = kDefaultBudgetMs,
    .opened = opened,
    .received = received,
    .drained = nullptr,
    .closed = closed,
};

int serve_loop(int listener) { return serve::serve_connections(listener, protocol); }

}  // namespace

int run(int argc, char** argv) noexcept {
  if (argc != 2)
    msg_die(1, "usage: axo-saslauthd /PATH/TO/SOCKET", nullptr, nullptr, nullptr, nullptr, nullptr,
            0);
  modules = getenv("AXO_MODULES");
  if (modules == nullptr || *modules == 0) {
    msg_error("AXO_MODULES is not set: the modules that check passwords", nullptr, nullptr, nullptr,
              nullptr, nullptr, 0);
    return ERR_CONFIG;
  }
  budget_ms = serve::parse_budget(getenv("AXO_LOCAL_TIMEOUT"), kDefaultBudgetMs);
  protocol.first_budget_ms = budget_ms;
  static const serve::Service service = {nullptr, fronts::log_started, serve_loop,
                                         fronts::log_stopped};
  return serve::serve_unix(argv[1], service);
}

}  // namespace axo::saslauthd
