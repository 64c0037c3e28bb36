// One client connection of the authentication socket: the line protocol that mail servers speak to
// an authentication server (the greeting, VERSION, CPID, AUTH, CONT, CANCEL), with several
// exchanges in flight at once. Bytes in, bytes out: the caller reads and writes the socket and
// keeps the time. Single-threaded; the SASL steps run inside input() and may block on a module.
#ifndef AXO_FRONTS_AUTHD_AUTHD_SESSION_H
#define AXO_FRONTS_AUTHD_AUTHD_SESSION_H

#include <stdint.h>

#include <string_view>

#include "axo/sasl.h"

namespace axo::authd {

// The longest line a client may send, its LF not counted. A longer one ends the connection.
constexpr uint32_t kLineMax = 16384;
// Exchanges in flight on one connection; one more is answered with a temporary failure.
constexpr int kMaxExchanges = 16;

// How a session reaches the SASL library and the log. The program passes libaxo-sasl's
// sasl_start and sasl_end and the exchange log; the tests pass fakes.
struct Backend {
  int (*start)(sasl_exchange* exchange, const char* mechanism, const str* initial,
               str* challenge) noexcept;
  void (*end)(sasl_exchange* exchange) noexcept;
  // One call per exchange that ended: a mark ('+' accepted, '-' refused, '?' no verdict), the
  // mechanism, a word for the outcome and the account the client gave (empty when none).
  void (*log)(char mark, std::string_view mechanism, std::string_view outcome,
              std::string_view account) noexcept;
};

// What the greeting announces: the mechanisms of the list (each row's name), this process, this
// connection and the cookie (16 random bytes, sent as 32 hexadecimal digits).
struct Greeting {
  const sasl_mechanism* mechanisms;
  uint64_t pid;
  uint64_t connection;
  const unsigned char* cookie;
};

// Appends the greeting lines to `out`. False when memory runs out.
[[nodiscard]] bool greet(const Greeting& greeting, str* out) noexcept;

// Whether the connection goes on after a call: kClose means "send what `out` holds, then close".
enum class Flow { kKeep, kClose };

class Session {
 public:
  // `budget_ms`: how long a client has to answer a challenge, and to finish a line it began.
  // `domain`: the default domain of every exchange (null for none), as sasl_init found it.
  Session(const Backend& backend, int64_t budget_ms, const char* domain) noexcept;
  // Abandons the exchanges still in flight (logged as "? disconnected").
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Takes bytes the client sent at `now_ms` and appends the replies to `out`. A line over
  // kLineMax, a first line other than a version 1 VERSION, an id that is not a decimal number of
  // 32 bits, an AUTH for an id in flight, an unknown command or a line of the wrong shape end the
  // connection; the replies to the lines before it are kept.
  [[nodiscard]] Flow input(std::string_view bytes, int64_t now_ms, str* out) noexcept;

  // The earliest time at which expire() has something to do; -1 when nothing waits on the client.
  [[nodiscard]] int64_t deadline() const noexcept;
  // Fails every exchange whose client did not answer in time; kClose when a line begun was not
  // finished in time.
  [[nodiscard]] Flow expire(int64_t now_ms, str* out) noexcept;

  [[nodiscard]] int in_flight() const noexcept;

 private:
  struct Exchange {
    bool live;
    bool named;  // the account was taken from the client's first response
    uint32_t id;
    int64_t deadline;
    str account;
    sasl_exchange sasl;
  };

  [[nodiscard]] Flow line(std::string_view text, int64_t now_ms, str* out);
  [[nodiscard]] Flow auth(std::string_view args, int64_t now_ms, str* out);
  [[nodiscard]] Flow cont(std::string_view args, int64_t now_ms, str* out);
  [[nodiscard]] Flow cancel(std::string_view args);
  // Replies to a result of the SASL library for exchange `x`, which ends unless it continues.
  [[nodiscard]] Flow answer(Exchange* x, int result, const char* mechanism, int64_t now_ms,
                            str* out);
  // "FAIL\t<id>\t" and `fields`: for an exchange that is over or never began.
  [[nodiscard]] Flow fail(uint32_t id, std::string_view fields, str* out);
  void take_account(Exchange* x, std::string_view mechanism, std::string_view response);
  // Ends exchange `x` with a log line; `abandon` when the SASL library has not ended it itself.
  void release(Exchange* x, char mark, std::string_view outcome, bool abandon);
  Exchange* find(uint32_t id);

  const Backend& backend_;
  const int64_t budget_ms_;
  const char* const domain_;
  bool versioned_ = false;
  str partial_ = {};
  int64_t partial_since_ = 0;
  str decoded_ = {};
  str challenge_ = {};
  str encoded_ = {};
  Exchange exchanges_[kMaxExchanges] = {};
};

// Account names in reply fields: the protocol's escapes for the bytes that would split a field
// or a line (0x01 as 0x01 '1', TAB as 0x01 't', CR as 0x01 'r', LF as 0x01 'n').
[[nodiscard]] bool append_tabescaped(str* out, std::string_view text) noexcept;

// The account a client names in the first response of `mechanism`: PLAIN's authentication
// identity, LOGIN's user name, the name before CRAM-MD5's digest; empty when none can be read.
[[nodiscard]] std::string_view claimed_account(std::string_view mechanism,
                                               std::string_view response) noexcept;

}  // namespace axo::authd

#endif
