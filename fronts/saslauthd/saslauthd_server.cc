// axo-saslauthd on the serving layer. The loop calls one connection at a time; a check that waits
// for its module holds up the other connections of this process, never a client. Process-wide:
// the module list and the budget, read once, and the reply buffer.
#include "fronts/saslauthd/saslauthd_server.h"

#include <stdlib.h>

#include "axo/protocol.h"
#include "fronts/front_serve.h"
#include "fronts/saslauthd/saslauthd_connection.h"
#include "fronts/saslauthd/saslauthd_request.h"
#include "serve/serve.h"

namespace axo::saslauthd {
namespace {

const char* modules;
int64_t budget_ms = kDefaultBudgetMs;
str out;

// Nothing is consumed until the request is whole: the loop keeps the bytes (and wipes them).
size_t received(serve::Connection& c, std::span<const char> input, bool end) {
  if (!answer(modules, std::string_view(input.data(), input.size()), end, &out)) {
    if (end) c.close();  // nothing was sent: nothing to answer
    return 0;
  }
  // The reply has a budget of its own; a client that does not read it is cut off.
  c.set_budget(budget_ms);
  if (out.len > 0) (void)c.send(out.s, out.len);
  str_truncate(&out, 0);
  c.close_after_send();
  return input.size();
}

serve::Protocol protocol = {
    .input_max = kRequestMax,
    .first_budget_ms = kDefaultBudgetMs,
    .opened = nullptr,
    .received = received,
    .drained = nullptr,
    .closed = nullptr,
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
