// axo-authd on the serving layer. The loop calls one connection at a time; a check that waits for
// its module holds up the other connections of this process, never a client. Process-wide: the
// reply buffer, reused by every call.
#include "fronts/authd/authd_server.h"

#include <stdlib.h>

#include <new>

#include "axo/protocol.h"
#include "fronts/authd/authd_connection.h"
#include "fronts/front_serve.h"
#include "serve/serve.h"
#include "util/clock.h"

namespace axo::authd {
namespace {

str out;

// Sends what the last call put in `out`; false when the connection is going.
bool flush(serve::Connection& c) {
  const bool ok = out.len == 0 || c.send(out.s, out.len);
  str_truncate(&out, 0);
  return ok;
}

// The connection's next deadline: the earliest exchange or line it waits for, else idleness.
void set_deadline(serve::Connection& c, const Connection& session, int64_t now) {
  const int64_t at = session.deadline();
  c.set_budget(at < 0 ? kIdleMs : at - now);
}

// Sessions come from malloc: no allocation of ours may throw.
Connection* make_session() {
  void* memory = malloc(sizeof(Connection));
  return memory == nullptr ? nullptr : new (memory) Connection();
}

void end_session(Connection* session) {
  if (session == nullptr) return;
  session->~Connection();
  free(session);
}

void opened(serve::Connection& c) {
  Connection* session = make_session();
  if (session == nullptr || !session->open(&out) || !flush(c)) {
    end_session(session);
    str_truncate(&out, 0);
    c.close();
    return;
  }
  c.set_context(session);
}

size_t received(serve::Connection& c, std::span<const char> input, bool end) {
  auto* session = static_cast<Connection*>(c.context());
  if (session == nullptr) return input.size();
  const int64_t now = util::monotonic_ms();
  const Flow flow = session->input(std::string_view(input.data(), input.size()), now, &out);
  if (!flush(c)) return input.size();
  // A client that ended its side sends nothing more: its replies go out, then the connection.
  if (flow == Flow::kClose || end) {
    c.close_after_send();
  } else {
    set_deadline(c, *session, now);
  }
  return input.size();
}

void closed(serve::Connection& c, serve::Closed why) {
  auto* session = static_cast<Connection*>(c.context());
  // At the deadline, what the client did not answer in time is logged as such; whatever else is
  // still in flight is ended and logged by the session as it goes.
  if (session != nullptr && why == serve::Closed::kDeadline) {
    (void)session->expire(INT64_MAX, &out);
    str_truncate(&out, 0);
  }
  end_session(session);
  c.set_context(nullptr);
}

serve::Protocol protocol = {
    .input_max = kLineMax + 1,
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
    msg_die(1, "usage: axo-authd /PATH/TO/SOCKET", nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  const int config = configure();
  if (config != 0) return config;
  // The client has the budget of an exchange to say which protocol it speaks.
  protocol.first_budget_ms = budget();
  static const serve::Service service = {serving, fronts::log_started, serve_loop,
                                         fronts::log_stopped};
  return serve::serve_unix(argv[1], service);
}

}  // namespace axo::authd
