// The authentication socket's line protocol, one connection: fields split by TAB, lines ended by
// LF. Every buffer that may hold a password (a line, a decoded response) is wiped after use.
#include "fronts/authd/authd_session.h"

#include <string.h>

#include "clients/sasltest/sasltest_base64.h"

namespace axo::authd {
namespace {

using axo::sasltest::base64_decode;
using axo::sasltest::base64_encode;

constexpr char kHex[] = "0123456789abcdef";

// What the greeting says of each mechanism, in the words mail servers filter on
// (smtpd_sasl_security_options = noplaintext drops those marked plaintext).
struct MechanismFlags {
  const char* name;
  const char* flags;
};
// The TAB inside the CRAM-MD5 entry makes its flags two fields of the MECH line. A mechanism
// without an entry here is still announced, just without flags.
constexpr MechanismFlags kFlags[] = {
    {"PLAIN", "plaintext"}, {"LOGIN", "plaintext"}, {"CRAM-MD5", "dictionary\tactive"}};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares ASCII letters without regard to case and independently of the locale, so that "plain"
// from a client matches "PLAIN".
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool cat(str* out, std::string_view bytes) {
  return str_catb(out, bytes.data(), static_cast<uint32_t>(bytes.size())) != 0;
}

// Clears the whole allocation, not just the current length, because a longer earlier value can
// still lie beyond it. The storage is kept for reuse.
void wipe(str* s) {
  if (s->s != nullptr) explicit_bzero(s->s, s->size);
  str_truncate(s, 0);
}

// The wipe must come first: once freed, the memory can no longer be cleared.
void forget(str* s) {
  wipe(s);
  str_free(s);
}

// The next field of `rest`, which loses it and its TAB.
std::string_view next_field(std::string_view* rest) {
  // Without a TAB, find gives npos: the field is then everything left and `rest` becomes empty.
  // From "1\tPLAIN" the calls return "1", then "PLAIN", then empty fields.
  const size_t tab = rest->find('\t');
  const std::string_view field = rest->substr(0, tab);
  rest->remove_prefix(tab == std::string_view::npos ? rest->size() : tab + 1);
  return field;
}

// An id: a decimal number of 32 bits, digits only.
bool parse_id(std::string_view text, uint32_t* id) {
  // Ten digits at most keep the sum far below the 64-bit limit. 4294967296 passes this length
  // check and is refused by the range check after the loop.
  if (text.empty() || text.size() > 10) return false;
  uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > UINT32_MAX) return false;
  *id = static_cast<uint32_t>(n);
  return true;
}

// "COMMAND\t<id>" and what follows, as every reply starts.
bool begin_reply(str* out, std::string_view command, uint32_t id) {
  return cat(out, command) && str_catc(out, '\t') && str_catu(out, id);
}

// How an exchange that ended is logged and answered.
struct Outcome {
  char mark;
  const char* word;
  const char* fields;  // after the id and the user name
};

// Each `fields` text brings its own leading TAB, because it is appended directly after the id or
// the user name. A result without a case of its own counts as temporary, not as a rejection.
const Outcome& outcome_of(int result) {
  static constexpr Outcome kAccepted = {'+', "accepted", ""};
  static constexpr Outcome kRejected = {'-', "rejected", ""};
  static constexpr Outcome kUnknown = {'-', "unknown mechanism",
                                       "\treason=Unsupported authentication mechanism"};
  static constexpr Outcome kRefused = {'-', "malformed",
                                       "\treason=Initial response not allowed for this mechanism"};
  static constexpr Outcome kMalformed = {'-', "malformed",
                                         "\treason=Invalid authentication response"};
  // No verdict (a module that could not check): the mail server says "try again later".
  static constexpr Outcome kUnavailable = {'?', "unavailable", "\ttemp"};
  switch (result) {
    case SASL_ACCEPTED:
      return kAccepted;
    case SASL_REJECTED:
      return kRejected;
    case SASL_UNKNOWN_MECHANISM:
      return kUnknown;
    case SASL_INITIAL_REFUSED:
      return kRefused;
    case SASL_MALFORMED:
      return kMalformed;
    default:
      return kUnavailable;
  }
}

}  // namespace

// TAB and LF delimit the protocol, so they must not appear raw inside a value. Each special byte
// becomes \001 and one character: a TAB turns into \001 and 't', and \001 itself into \001 and
// '1'.
bool append_tabescaped(str* out, std::string_view text) noexcept {
  for (const char c : text) {
    const char* escape = c == '\001' ? "\0011"
                         : c == '\t' ? "\001t"
                         : c == '\r' ? "\001r"
                         : c == '\n' ? "\001n"
                                     : nullptr;
    if (escape != nullptr ? !str_catb(out, escape, 2) : !str_catc(out, c)) return false;
  }
  return true;
}

// For PLAIN the name lies between the two NULs: "x\0joe\0pw" gives "joe". The result is a view
// into `response`, so it must be copied before that buffer is wiped. A response without the
// expected separators gives an empty name.
std::string_view claimed_account(std::string_view mechanism, std::string_view response) noexcept {
  if (same_name(mechanism, "PLAIN")) {
    const size_t first = response.find('\0');
    if (first == std::string_view::npos) return {};
    const size_t second = response.find('\0', first + 1);
    if (second == std::string_view::npos) return {};
    return response.substr(first + 1, second - first - 1);
  }
  if (same_name(mechanism, "LOGIN")) return response.substr(0, response.find('\0'));
  if (same_name(mechanism, "CRAM-MD5")) {
    const size_t space = response.find(' ');
    return space == std::string_view::npos ? std::string_view() : response.substr(0, space);
  }
  return {};
}

bool greet(const Greeting& greeting, str* out) noexcept {
  if (!str_cats(out, "VERSION\t1\t2\n")) return false;
  for (const sasl_mechanism* m = greeting.mechanisms; m != nullptr; m = m->next) {
    if (!str_cats(out, "MECH\t") || !str_cats(out, m->name)) return false;
    for (const MechanismFlags& f : kFlags)
      if (same_name(f.name, m->name) && (!str_catc(out, '\t') || !str_cats(out, f.flags)))
        return false;
    if (!str_catc(out, '\n')) return false;
  }
  if (!str_cats(out, "SPID\t") || !str_catu(out, greeting.pid) || !str_cats(out, "\nCUID\t") ||
      !str_catu(out, greeting.connection) || !str_cats(out, "\nCOOKIE\t"))
    return false;
  // High half first: the byte 0xA3 is written as "a3", so the 16 bytes make 32 digits.
  for (int i = 0; i < 16; ++i)
    if (!str_catc(out, kHex[greeting.cookie[i] >> 4]) ||
        !str_catc(out, kHex[greeting.cookie[i] & 0xF]))
      return false;
  return str_cats(out, "\nDONE\n") != 0;
}

Session::Session(const Backend& backend, int64_t budget_ms, const char* domain) noexcept
    : backend_(backend), budget_ms_(budget_ms), domain_(domain) {}

// Live exchanges are released first, so that each is logged and ended in the SASL library before
// its storage goes. The challenge buffers hold only what the server sends and are freed without a
// wipe.
Session::~Session() {
  for (Exchange& x : exchanges_)
    if (x.live) release(&x, '?', "disconnected", true);
  forget(&partial_);
  forget(&decoded_);
  str_free(&challenge_);
  str_free(&encoded_);
}

int Session::in_flight() const noexcept {
  int n = 0;
  for (const Exchange& x : exchanges_) n += x.live ? 1 : 0;
  return n;
}

// Only live slots count, so a client may use an id again once its exchange has ended.
Session::Exchange* Session::find(uint32_t id) {
  for (Exchange& x : exchanges_)
    if (x.live && x.id == id) return &x;
  return nullptr;
}

// Handles as many complete lines as `bytes` holds and keeps an unfinished tail in partial_ for the
// next call. A line that arrives whole is parsed in place; only one split over several calls is
// copied together. After kClose the remaining input is not looked at.
Flow Session::input(std::string_view bytes, int64_t now_ms, str* out) noexcept {
  while (!bytes.empty()) {
    const size_t lf = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, lf);
    // Checked before anything is appended, and against the joined length, so that neither one long
    // line nor many small pieces can grow the buffer past kLineMax. The LF is not counted.
    if (partial_.len + piece.size() > kLineMax) {
      wipe(&partial_);
      return Flow::kClose;
    }
    if (lf == std::string_view::npos) {
      // Only the first piece sets the time. Later pieces leave it alone, so a client sending byte
      // by byte does not push its deadline back.
      if (partial_.len == 0) partial_since_ = now_ms;
      if (!cat(&partial_, piece)) {
        wipe(&partial_);
        return Flow::kClose;
      }
      return Flow::kKeep;
    }
    Flow flow = Flow::kClose;
    if (partial_.len == 0) {
      flow = line(piece, now_ms, out);
    } else if (cat(&partial_, piece)) {
      flow = line(std::string_view(partial_.s, partial_.len), now_ms, out);
    }
    wipe(&partial_);
    if (flow == Flow::kClose) return flow;
    bytes.remove_prefix(lf + 1);
  }
  return Flow::kKeep;
}

// Returns kClose for whatever breaks the protocol, since no reliable id exists to answer to. The
// minor version after "VERSION\t1" is not examined.
Flow Session::line(std::string_view text, int64_t now_ms, str* out) {
  std::string_view rest = text;
  const std::string_view command = next_field(&rest);
  if (!versioned_) {
    // The client's first line says which protocol it speaks; only major version 1 is ours.
    if (command != "VERSION" || next_field(&rest) != "1") return Flow::kClose;
    versioned_ = true;
    return Flow::kKeep;
  }
  if (command == "AUTH") return auth(rest, now_ms, out);
  if (command == "CONT") return cont(rest, now_ms, out);
  if (command == "CANCEL") return cancel(rest);
  // The client's process id: for the server's own records, which we do not keep.
  if (command == "CPID") return Flow::kKeep;
  return Flow::kClose;
}

// A bad or already live id closes the connection, because replies are told apart by id alone. Once
// the id is good, a request that cannot be started gets a FAIL line and the connection stays open.
Flow Session::auth(std::string_view args, int64_t now_ms, str* out) {
  uint32_t id;
  if (!parse_id(next_field(&args), &id) || find(id) != nullptr) return Flow::kClose;
  const std::string_view mechanism = next_field(&args);
  if (mechanism.empty()) return Flow::kClose;
  // The initial response; an empty one (as some clients send for LOGIN) means none. Other
  // fields (service, addresses, flags) are the client's business.
  std::string_view initial;
  while (!args.empty()) {
    const std::string_view field = next_field(&args);
    // The first non-empty "resp=" wins. The view points into the line, which input() wipes only
    // after this call returns.
    if (field.substr(0, 5) == "resp=" && initial.empty()) initial = field.substr(5);
  }
  Exchange* x = nullptr;
  for (Exchange& slot : exchanges_)
    if (!slot.live) {
      x = &slot;
      break;
    }
  char name[64];
  // The backend takes a C string: 63 characters fit with the NUL, and an embedded NUL would
  // silently shorten the name to that of another mechanism.
  const bool known = mechanism.size() < sizeof name && mechanism.find('\0') == mechanism.npos;
  if (known) {
    memcpy(name, mechanism.data(), mechanism.size());
    name[mechanism.size()] = 0;
  }
  if (x == nullptr) {
    backend_.log('?', known ? name : "-", "busy", {});
    return fail(id, "temp\treason=Too many authentication requests in progress", out);
  }
  if (!known) {
    backend_.log('-', "-", "unknown mechanism", {});
    return fail(id, "reason=Unsupported authentication mechanism", out);
  }
  if (!initial.empty() && !base64_decode(initial, &decoded_)) {
    backend_.log('-', name, "malformed", {});
    return fail(id, "reason=Invalid base64 data in initial response", out);
  }
  *x = Exchange{};
  x->live = true;
  x->id = id;
  x->sasl.domain = domain_;
  const int result =
      backend_.start(&x->sasl, name, initial.empty() ? nullptr : &decoded_, &challenge_);
  // Has to come before the wipe, as the name is read from decoded_, and before answer(), which
  // logs and returns it.
  if (!initial.empty()) take_account(x, name, std::string_view(decoded_.s, decoded_.len));
  wipe(&decoded_);
  return answer(x, result, name, now_ms, out);
}

Flow Session::cont(std::string_view args, int64_t now_ms, str* out) {
  uint32_t id;
  if (!parse_id(next_field(&args), &id)) return Flow::kClose;
  const std::string_view data = args;
  if (data.find('\t') != data.npos) return Flow::kClose;
  Exchange* x = find(id);
  // An exchange that has ended (failed, timed out) may still get a late answer.
  if (x == nullptr) return fail(id, "reason=Authentication request timed out", out);
  // Fetched before step(), which may end the exchange that the name is read through.
  const char* mechanism = x->sasl.mechanism != nullptr ? x->sasl.mechanism->name : "-";
  if (!base64_decode(data, &decoded_)) {
    // The library has not seen this response and still considers the exchange open, so it must be
    // told to end it.
    release(x, '-', "malformed", true);
    return fail(id, "reason=Invalid base64 data in continued response", out);
  }
  take_account(x, mechanism, std::string_view(decoded_.s, decoded_.len));
  const int result = x->sasl.step(&x->sasl, &decoded_, &challenge_);
  wipe(&decoded_);
  return answer(x, result, mechanism, now_ms, out);
}

// A cancel gets no reply. An unknown id is ignored, since the exchange may have ended while the
// cancel was on its way.
Flow Session::cancel(std::string_view args) {
  uint32_t id;
  if (!parse_id(next_field(&args), &id) || !args.empty()) return Flow::kClose;
  if (Exchange* x = find(id)) release(x, '-', "cancelled", true);
  return Flow::kKeep;
}

void Session::take_account(Exchange* x, std::string_view mechanism, std::string_view response) {
  // Only the first response is looked at. LOGIN sends the password as its second, which would
  // otherwise end up in the log and the reply as the account.
  if (x->named) return;
  x->named = true;
  // Not having the name for the log and the reply is no reason to fail the exchange.
  if (!cat(&x->account, claimed_account(mechanism, response))) str_truncate(&x->account, 0);
}

Flow Session::answer(Exchange* x, int result, const char* mechanism, int64_t now_ms, str* out) {
  if (result == SASL_CONTINUE) {
    if (!base64_encode(std::string_view(challenge_.s, challenge_.len), &encoded_) ||
        !begin_reply(out, "CONT", x->id) || !str_catc(out, '\t') || !str_cat(out, &encoded_) ||
        !str_catc(out, '\n')) {
      // `out` may already hold part of a line that cannot be taken back, so the connection closes
      // as well.
      release(x, '?', "unavailable", true);
      return Flow::kClose;
    }
    // Each challenge starts a fresh budget: sent at 1000 with a budget of 60000, it must be
    // answered by 61000.
    x->deadline = now_ms + budget_ms_;
    return Flow::kKeep;
  }
  const uint32_t id = x->id;
  // A view into x->account, not a copy, so the log entry and the reply must be complete before the
  // slot is cleared below. For id 7 and user joe the reply is "OK\t7\tuser=joe", or
  // "FAIL\t7\tuser=joe\ttemp" when no verdict was reached.
  const std::string_view account(x->account.s != nullptr ? x->account.s : "", x->account.len);
  const Outcome& o = outcome_of(result);
  backend_.log(o.mark, mechanism, o.word, account);
  bool ok = begin_reply(out, result == SASL_ACCEPTED ? "OK" : "FAIL", id);
  // The name goes back as the client gave it; an accepted exchange always names it.
  if (result == SASL_ACCEPTED || account.size() > 0)
    ok = ok && str_cats(out, "\tuser=") && append_tabescaped(out, account);
  ok = ok && str_cats(out, o.fields) && str_catc(out, '\n');
  // The SASL library has ended the exchange already: its result was not SASL_CONTINUE.
  forget(&x->account);
  *x = Exchange{};
  return ok ? Flow::kKeep : Flow::kClose;
}

// `fields` goes out unescaped and may hold several fields split by TAB, so text from the client
// must not be passed in it.
Flow Session::fail(uint32_t id, std::string_view fields, str* out) {
  const bool ok = begin_reply(out, "FAIL", id) && str_catc(out, '\t') && cat(out, fields) &&
                  str_catc(out, '\n');
  return ok ? Flow::kKeep : Flow::kClose;
}

// Logs first, because ending and clearing the exchange removes the mechanism and account that the
// entry names. Afterwards the slot is free for another AUTH.
void Session::release(Exchange* x, char mark, std::string_view outcome, bool abandon) {
  const char* mechanism = x->sasl.mechanism != nullptr ? x->sasl.mechanism->name : "-";
  backend_.log(mark, mechanism, outcome,
               std::string_view(x->account.s != nullptr ? x->account.s : "", x->account.len));
  if (abandon) backend_.end(&x->sasl);
  forget(&x->account);
  *x = Exchange{};
}

// -1 means that nothing is awaited. With a line begun at 1000, a budget of 60000 and an exchange
// due at 45000, the result is 45000, not 61000.
int64_t Session::deadline() const noexcept {
  int64_t earliest = partial_.len > 0 ? partial_since_ + budget_ms_ : -1;
  for (const Exchange& x : exchanges_)
    if (x.live && (earliest < 0 || x.deadline < earliest)) earliest = x.deadline;
  return earliest;
}

Flow Session::expire(int64_t now_ms, str* out) noexcept {
  Flow flow = Flow::kKeep;
  for (Exchange& x : exchanges_) {
    if (!x.live || x.deadline > now_ms) continue;
    // Copied because release() clears the slot, and the FAIL line still needs the id.
    const uint32_t id = x.id;
    release(&x, '?', "timed out", true);
    if (fail(id, "reason=Authentication request timed out", out) == Flow::kClose)
      flow = Flow::kClose;
  }
  // An overdue exchange costs only itself, but an unfinished line has no id to answer, so the
  // whole connection closes.
  if (partial_.len > 0 && partial_since_ + budget_ms_ <= now_ms) {
    wipe(&partial_);
    flow = Flow::kClose;
  }
  return flow;
}

}  // namespace axo::authd
