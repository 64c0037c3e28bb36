// The connection loop: one poll over the listening socket and every connection of this process,
// each connection with its own buffers and deadline, so that a client that sends nothing, trickles
// or does not read holds up nobody. A turn of the loop: wait for the first of readiness, a
// deadline or the end of an accept pause; move the bytes that are ready and hand them to the
// protocol; then close what ran out of time; then accept one connection; then close what asked to.
// Process-wide state: one loop per process, single-threaded.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "axo/nub.h"
#include "serve/serve.h"
#include "serve/serve_balance.h"
#include "util/clock.h"

namespace axo::serve {

namespace {

// What a new connection's input buffer starts with; it grows up to the protocol's input_max.
constexpr uint32_t kFirstInput = 512;
// While more output than this waits for a client, nothing more is read from it: a client that
// sends requests and reads no answers cannot make the server queue without bound.
constexpr uint32_t kOutputPause = 64 * 1024;
// The most output one connection may have waiting.
constexpr uint32_t kOutputMax = 16 * 1024 * 1024;
// Pauses of accepting after it failed for want of descriptors or memory: the first, and the
// longest that doubling reaches.
constexpr int64_t kFirstPauseMs = 50;
constexpr int64_t kLongestPauseMs = 1000;
// How long to wait before polling again after poll itself failed (short of memory).
constexpr int64_t kPollRetryMs = 100;
// A worker that holds connections leaves a new one to a free worker for at most this long,
// looking again every step, before it takes the connection itself. A free worker takes it at
// once unless it gets no processor: on a loaded host that can last more than 100 ms, and the
// connection would then wait behind another's slow request after all.
constexpr int64_t kDeferMs = 500;
constexpr int64_t kDeferStepMs = 2;

}  // namespace

// The loop's state and steps; a friend of Connection.
struct Loop {
  static inline const Protocol* protocol;
  static inline int listener = -1;
  static inline Connection** conns;
  static inline uint32_t count, conns_cap;
  static inline pollfd* fds;
  static inline uint32_t fds_cap;
  static inline bool stopping;
  // Accepting failed for want of resources: no accept before `resume_at`; `pause` is the current
  // length of the pause; `short_of` is set from the first failure until the queue of waiting
  // connections has been emptied (one message per episode).
  static inline int64_t resume_at, pause;
  static inline bool short_of;
  // A waiting connection was left to a free worker: since when (0: not), and when to look again.
  static inline int64_t deferred_since, look_again_at;
  // A process that has the listening socket to itself, kept blocking, waits in accept itself
  // while it holds no connection: one system call per connection fewer than poll and accept.
  static inline bool waits_in_accept;

  static uint32_t pending(const Connection& c) { return c.out_len_ - c.out_off_; }

  static void mark_close(Connection& c, Closed why) {
    if (c.closing_) return;
    c.closing_ = true;
    c.why_ = why;
  }

  static bool wants_read(const Connection& c) {
    return !c.end_ && !c.close_after_send_ && !c.closing_ && !stopping &&
           c.in_len_ < protocol->input_max && pending(c) < kOutputPause;
  }

  // Writes what the socket takes of the queued output. When it has all gone, the connection
  // closes if it asked to, and `drained` is due if output had to wait.
  static void flush(Connection& c) {
    while (pending(c) > 0) {
      const ssize_t n = ::send(c.fd_, c.out_ + c.out_off_, pending(c), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.out_off_ += static_cast<uint32_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      mark_close(c, Closed::kByPeer);
      return;
    }
    c.out_off_ = c.out_len_ = 0;
    if (c.close_after_send_) {
      mark_close(c, Closed::kByProtocol);
    } else if (c.waited_) {
      c.waited_ = false;
      if (protocol->drained != nullptr) protocol->drained(c);
    }
  }

  // Room for at least one more byte of input, up to input_max. False when memory is short.
  static bool grow_input(Connection& c) {
    uint32_t cap = c.in_cap_ == 0 ? kFirstInput : c.in_cap_ * 2;
    if (cap > protocol->input_max || cap < c.in_cap_) cap = protocol->input_max;
    char* bigger = static_cast<char*>(malloc(cap));
    if (bigger == nullptr) return false;
    if (c.in_len_ > 0) memcpy(bigger, c.in_, c.in_len_);
    if (c.in_ != nullptr) {
      explicit_bzero(c.in_, c.in_cap_);
      free(c.in_);
    }
    c.in_ = bigger;
    c.in_cap_ = cap;
    return true;
  }

  // Reads what is there (up to input_max waiting) and hands it to the protocol. A read that
  // filled less than the room it had took all that was there, so the next would only find nothing,
  // unless the client has ended its side (`to_end`): then the end is read too.
  static void receive(Connection& c, bool to_end) {
    bool got = false;
    for (;;) {
      if (c.in_len_ == c.in_cap_) {
        if (c.in_cap_ >= protocol->input_max) break;
        if (!grow_input(c)) {
          mark_close(c, Closed::kNoMemory);
          return;
        }
      }
      const uint32_t room = c.in_cap_ - c.in_len_;
      const ssize_t n = ::read(c.fd_, c.in_ + c.in_len_, room);
      if (n > 0) {
        c.in_len_ += static_cast<uint32_t>(n);
        got = true;
        if (!to_end && static_cast<uint32_t>(n) < room) break;
        continue;
      }
      if (n == 0) {
        c.end_ = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      mark_close(c, Closed::kByPeer);
      return;
    }
    if (!got && !c.end_) return;
    size_t used = protocol->received(c, std::span<const char>(c.in_, c.in_len_), c.end_);
    if (used > c.in_len_) used = c.in_len_;
    if (used == 0) return;
    // What was consumed may have held a password.
    memmove(c.in_, c.in_ + used, c.in_len_ - used);
    explicit_bzero(c.in_ + c.in_len_ - used, used);
    c.in_len_ -= static_cast<uint32_t>(used);
  }

  static void release(Connection* c) {
    if (c->in_ != nullptr) {
      explicit_bzero(c->in_, c->in_cap_);
      free(c->in_);
    }
    if (c->out_ != nullptr) {
      explicit_bzero(c->out_, c->out_cap_);
      free(c->out_);
    }
    if (c->fd_ >= 0) ::close(c->fd_);
    c->~Connection();
    free(c);
  }

  // Ends the connections marked to close, in order, keeping the others' order.
  static void reap() {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
      Connection* c = conns[i];
      if (!c->closing_) {
        conns[kept++] = c;
        continue;
      }
      if (protocol->closed != nullptr) protocol->closed(*c, c->why_);
      release(c);
      // A descriptor came free: accepting may work again at once.
      if (short_of) resume_at = 0;
    }
    count = kept;
  }

  [[nodiscard]] static bool reserve_tables(uint32_t n) {
    if (n > conns_cap) {
      uint32_t cap = conns_cap == 0 ? 16 : conns_cap * 2;
      if (cap < n) cap = n;
      void* grown = realloc(conns, cap * sizeof *conns);
      if (grown == nullptr) return false;
      conns = static_cast<Connection**>(grown);
      conns_cap = cap;
    }
    if (n + 1 > fds_cap) {
      const uint32_t cap = conns_cap + 1;
      void* grown = realloc(fds, cap * sizeof *fds);
      if (grown == nullptr) return false;
      fds = static_cast<pollfd*>(grown);
      fds_cap = cap;
    }
    return true;
  }

  // Out of descriptors or memory: no accept for a while, longer each time it fails again, and one
  // message for the whole episode.
  static void pause_accepting(int64_t now) {
    if (!short_of) {
      msg_error("Could not accept a connection; pausing before the next try", nullptr, nullptr,
                nullptr, nullptr, nullptr, 1);
      short_of = true;
      pause = kFirstPauseMs;
    } else {
      pause = pause * 2 > kLongestPauseMs ? kLongestPauseMs : pause * 2;
    }
    resume_at = now + pause;
  }

  static void accept_one(int64_t now) {
    int fd;
    while ((fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) < 0 &&
           errno == EINTR) {
    }
    if (fd < 0) {
      // The socket is not blocking after all (the service manager passed it so).
      if (errno == EAGAIN || errno == EWOULDBLOCK) waits_in_accept = false;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        pause_accepting(now);
      // Anything else (the client gave up, another worker was quicker) concerns no one here.
      return;
    }
    void* memory = malloc(sizeof(Connection));
    if (memory == nullptr || !reserve_tables(count + 1)) {
      free(memory);
      ::close(fd);
      pause_accepting(now);
      return;
    }
    Connection* c = new (memory) Connection();
    balance::note_free(false);
    c->fd_ = fd;
    c->set_budget(protocol->first_budget_ms);
    conns[count++] = c;
    if (protocol->opened != nullptr) protocol->opened(*c);
    // Most requests are there whole, end included, by the time they are accepted, unless the
    // protocol greeted: its client waits for the greeting before it sends.
    if (wants_read(*c) && !c->spoke_) receive(*c, true);
  }

  static int run() {
    for (;;) {
      if (stopping) {
        for (uint32_t i = 0; i < count; ++i)
          if (!conns[i]->close_after_send_) mark_close(*conns[i], Closed::kStopping);
        reap();
        if (count == 0) return 0;
      }

      int64_t now = util::monotonic_ms();
      if (waits_in_accept && count == 0 && !stopping && resume_at == 0) {
        accept_one(now);
        reap();
        continue;
      }
      // The wait ends at the first deadline, or when accepting may be tried again.
      int64_t until = INT64_MAX;
      uint32_t n = 0;
      const bool polls_listener =
          !stopping && (resume_at == 0 || now >= resume_at) && now >= look_again_at;
      if (polls_listener) {
        fds[n++] = {listener, POLLIN, 0};
      } else if (!stopping) {
        until = resume_at > look_again_at ? resume_at : look_again_at;
      }
      for (uint32_t i = 0; i < count; ++i) {
        const Connection& c = *conns[i];
        const short events = static_cast<short>((wants_read(c) ? POLLIN | POLLRDHUP : 0) |
                                                (pending(c) > 0 ? POLLOUT : 0));
        // A connection with nothing to wait for is left out, so that a hang-up it has seen
        // already does not wake the loop again and again; its deadline still ends it.
        fds[n++] = {events != 0 ? c.fd_ : -1, events, 0};
        if (c.deadline_ < until) until = c.deadline_;
      }
      int wait = -1;
      if (until != INT64_MAX)
        wait = until <= now ? 0 : (until - now > INT_MAX ? INT_MAX : static_cast<int>(until - now));
      balance::note_free(count == 0 && polls_listener);
      const int r = poll(fds, n, wait);
      if (r < 0) {
        if (errno != EINTR) {
          const timespec retry = {0, kPollRetryMs * 1000000};
          nanosleep(&retry, nullptr);
        }
        continue;
      }
      now = util::monotonic_ms();

      const uint32_t first = polls_listener ? 1 : 0;
      for (uint32_t i = 0; i < count; ++i) {
        Connection& c = *conns[i];
        const short ready = fds[first + i].revents;
        if (ready == 0 || c.closing_) continue;
        if (ready & POLLNVAL) {
          mark_close(c, Closed::kByPeer);
          continue;
        }
        if (pending(c) > 0 && (ready & (POLLOUT | POLLERR | POLLHUP))) flush(c);
        if (wants_read(c) && (ready & (POLLIN | POLLRDHUP | POLLERR | POLLHUP)))
          receive(c, ready & (POLLRDHUP | POLLERR | POLLHUP));
      }
      // Bytes that came before a deadline were taken above; what is still open past its own is
      // given up.
      for (uint32_t i = 0; i < count; ++i)
        if (conns[i]->deadline_ <= now) mark_close(*conns[i], Closed::kDeadline);

      if (polls_listener) {
        if (!(fds[0].revents & POLLIN)) {
          deferred_since = 0;
          // The queue of waiting connections is empty: the shortage is over.
          if (short_of) {
            short_of = false;
            resume_at = 0;
          }
        } else if (count > 0 && (deferred_since == 0 || now - deferred_since < kDeferMs) &&
                   balance::another_is_free()) {
          if (deferred_since == 0) deferred_since = now;
          look_again_at = now + kDeferStepMs;
        } else {
          deferred_since = 0;
          accept_one(now);
        }
      }
      reap();
    }
  }
};

bool Connection::send(const char* bytes, size_t len) noexcept {
  if (closing_ || close_after_send_) return false;
  spoke_ = true;
  if (Loop::pending(*this) == 0) {
    out_off_ = out_len_ = 0;
    while (len > 0) {
      const ssize_t n = ::send(fd_, bytes, len, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes += n;
        len -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      Loop::mark_close(*this, Closed::kByPeer);
      return false;
    }
    if (len == 0) return true;
  }
  if (len > kOutputMax - Loop::pending(*this)) {
    Loop::mark_close(*this, Closed::kNoMemory);
    return false;
  }
  const uint32_t need = Loop::pending(*this) + static_cast<uint32_t>(len);
  if (need > out_cap_ - out_off_ && out_off_ > 0) {
    memmove(out_, out_ + out_off_, Loop::pending(*this));
    out_len_ -= out_off_;
    out_off_ = 0;
  }
  if (need > out_cap_) {
    uint32_t cap = out_cap_ == 0 ? 1024 : out_cap_;
    while (cap < need) cap *= 2;
    char* bigger = static_cast<char*>(malloc(cap));
    if (bigger == nullptr) {
      Loop::mark_close(*this, Closed::kNoMemory);
      return false;
    }
    if (out_ != nullptr) {
      memcpy(bigger, out_, out_len_);
      explicit_bzero(out_, out_cap_);
      free(out_);
    }
    out_ = bigger;
    out_cap_ = cap;
  }
  memcpy(out_ + out_len_, bytes, len);
  out_len_ += static_cast<uint32_t>(len);
  waited_ = true;
  return true;
}

void Connection::close_after_send() noexcept {
  close_after_send_ = true;
  if (Loop::pending(*this) == 0) Loop::mark_close(*this, Closed::kByProtocol);
}

void Connection::close() noexcept { Loop::mark_close(*this, Closed::kByProtocol); }

void Connection::set_budget(int64_t ms) noexcept {
  if (ms < 1) ms = 1;
  if (ms > kMaxBudgetMs) ms = kMaxBudgetMs;
  deadline_ = util::monotonic_ms() + ms;
}

void stop_serving() noexcept { Loop::stopping = true; }

int serve_connections(int listener, const Protocol& protocol) noexcept {
  Loop::protocol = &protocol;
  Loop::listener = listener;
  Loop::stopping = false;
  Loop::short_of = false;
  Loop::resume_at = 0;
  Loop::deferred_since = Loop::look_again_at = 0;
  // Several processes may wait on one listening socket: the ones that lose the race for a
  // connection must not block in accept. One process alone accepts only what is there.
  const int flags = fcntl(listener, F_GETFL);
  Loop::waits_in_accept = !balance::in_worker() && flags >= 0 && !(flags & O_NONBLOCK);
  if (flags >= 0 && balance::in_worker()) (void)fcntl(listener, F_SETFL, flags | O_NONBLOCK);
  if (!Loop::reserve_tables(16)) return setup_failed("Could not serve connections");
  const int result = Loop::run();
  free(Loop::conns);
  free(Loop::fds);
  Loop::conns = nullptr;
  Loop::fds = nullptr;
  Loop::conns_cap = Loop::fds_cap = 0;
  return result;
}

}  // namespace axo::serve
