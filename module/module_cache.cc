// The answer cache (see module_cache.h). Entries sit in a ring in the order they were kept, so the
// slot to fill next always holds the oldest, and in hash chains for finding them. The key of an
// entry is HMAC-SHA-256, under a key drawn at start, of the lookup mode and every credential slot;
// digests are compared in constant time. An entry records the facts the callbacks added (all of
// them, also those the response at hand had no room for) and the standard facts, which the fact
// writer writes again for each request answered from it.
#include "module/module_cache.h"

#include <errno.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include "axo/module.h"
#include "module/module_hooks.h"
#include "util/clock.h"

namespace {

using axo::module::CacheSettings;
using axo::module::StandardFact;

constexpr size_t kDigest = SHA256_DIGEST_SIZE;
// An answer whose facts take more than this is not kept: no response holds a tenth of it.
constexpr uint32_t kMaxRecorded = 8192;
// A recorded fact: kind, number, length (two bytes, low first), the value, a NUL.
constexpr unsigned char kCallbackFact = 0, kStandardFact = 1;
constexpr uint32_t kRecordOverhead = 5;

struct Entry {
  uint8_t digest[kDigest];
  int64_t expires;       // on the cache's clock; the entry is stale from this moment
  unsigned char* facts;  // the recorded facts, owned; null when there are none
  uint32_t facts_len;
  uint32_t next;  // the next entry in the same chain, as index + 1; 0 ends the chain
  int status;
  bool used;
};

CacheSettings settings;
Entry* entries;    // settings.size slots
uint32_t* chains;  // heads of the hash chains, as index + 1
uint32_t chain_mask;
uint32_t oldest;  // the slot to fill next
uint32_t in_use;
hmac_sha256_ctx keyed;  // holds the key; copied for each request
int64_t (*now_ms)() = axo::util::monotonic_ms;
uint64_t hits, misses;

// SIGHUP counts; the cache is emptied before the next request when the count moved.
volatile sig_atomic_t hangups;
sig_atomic_t hangups_seen;

// The request being handled: its key, whether it may be kept, and the facts recorded so far.
uint8_t digest[kDigest];
bool pending;
sig_atomic_t pending_hangups;
str recorded;
bool recorded_too_long;

extern "C" void on_hangup(int) { hangups = hangups + 1; }

// A whole decimal number from 0 to `max`, nothing else.
[[nodiscard]] bool parse_number(const char* text, uint32_t max, uint32_t* value) {
  if (text[0] == 0) return false;
  uint64_t n = 0;
  for (const char* p = text; *p != 0; ++p) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + static_cast<unsigned>(*p - '0');
    if (n > max) return false;
  }
  *value = static_cast<uint32_t>(n);
  return true;
}

uint32_t chain_of(const uint8_t* d) {
  return (uint32_t{d[0]} | uint32_t{d[1]} << 8 | uint32_t{d[2]} << 16 | uint32_t{d[3]} << 24) &
         chain_mask;
}

// The entry whose key is `d`, as index + 1, or 0.
uint32_t find(const uint8_t* d) {
  for (uint32_t at = chains[chain_of(d)]; at != 0; at = entries[at - 1].next)
    if (memeql_sec(entries[at - 1].digest, d, kDigest)) return at;
  return 0;
}

void release(Entry& e) {
  if (e.facts != nullptr) explicit_bzero(e.facts, e.facts_len);
  free(e.facts);
  explicit_bzero(&e, sizeof e);
}

void remove(uint32_t index) {
  Entry& e = entries[index];
  for (uint32_t* link = &chains[chain_of(e.digest)]; *link != 0; link = &entries[*link - 1].next)
    if (*link == index + 1) {
      *link = e.next;
      break;
    }
  release(e);
  --in_use;
}

void flush() {
  if (entries == nullptr) return;
  for (uint32_t i = 0; i < settings.size; ++i)
    if (entries[i].used) release(entries[i]);
  memset(chains, 0, (size_t{chain_mask} + 1) * sizeof *chains);
  oldest = 0;
  in_use = 0;
}

void free_all() {
  flush();
  free(entries);
  free(chains);
  entries = nullptr;
  chains = nullptr;
  if (recorded.s != nullptr) explicit_bzero(recorded.s, recorded.size);
  str_free(&recorded);
}

void record(unsigned char kind, unsigned number, const char* value, size_t len) {
  // Facts the writer would drop for any request leave no trace in any response.
  if (recorded_too_long || number == 0 || number > 255 || len > AXO_MESSAGE_MAX) return;
  const unsigned char head[4] = {kind, static_cast<unsigned char>(number),
                                 static_cast<unsigned char>(len & 0xFF),
                                 static_cast<unsigned char>(len >> 8)};
  if (recorded.len + kRecordOverhead + len > kMaxRecorded ||
      !str_catb(&recorded, reinterpret_cast<const char*>(head), sizeof head) ||
      !str_catb(&recorded, value, static_cast<uint32_t>(len)) || !str_catb(&recorded, "", 1))
    recorded_too_long = true;
}

// Writes the facts of `e` for the request at hand, as the callbacks and the handler wrote them.
void replay(const Entry& e) {
  StandardFact standard[axo::module::kStandardFacts];
  size_t count = 0;
  for (uint32_t at = 0; at + kRecordOverhead <= e.facts_len;) {
    const unsigned char* r = e.facts + at;
    const uint32_t len = uint32_t{r[2]} | uint32_t{r[3]} << 8;
    const char* value = reinterpret_cast<const char*>(r + 4);
    if (r[0] == kCallbackFact)
      axo_module_fact_str(r[1], value);
    else if (count < axo::module::kStandardFacts)
      standard[count++] = {r[1], value};
    at += kRecordOverhead + len;
  }
  if (e.status == 0) axo::module::write_standard_facts(std::span(standard, count));
}

void compute_key(bool lookup_mode) {
  hmac_sha256_ctx ctx = keyed;
  const uint8_t mode = lookup_mode ? 1 : 0;
  hmac_sha256_update(&ctx, 1, &mode);
  // Each slot as its length and its bytes, so no two requests share an input.
  for (const str& slot : axo_module_credentials) {
    const uint8_t len[4] = {static_cast<uint8_t>(slot.len >> 24),
                            static_cast<uint8_t>(slot.len >> 16),
                            static_cast<uint8_t>(slot.len >> 8), static_cast<uint8_t>(slot.len)};
    hmac_sha256_update(&ctx, sizeof len, len);
    if (slot.len != 0) hmac_sha256_update(&ctx, slot.len, reinterpret_cast<const uint8_t*>(slot.s));
  }
  hmac_sha256_digest(&ctx, kDigest, digest);
  // The working state has seen the password.
  explicit_bzero(&ctx, sizeof ctx);
}

bool answer(bool lookup_mode, int* status) {
  if (hangups != hangups_seen) {
    hangups_seen = hangups;
    flush();
  }
  compute_key(lookup_mode);
  pending = true;
  pending_hangups = hangups_seen;
  str_truncate(&recorded, 0);
  recorded_too_long = false;

  const uint32_t at = find(digest);
  if (at != 0 && entries[at - 1].expires <= now_ms())
    remove(at - 1);
  else if (at != 0) {
    ++hits;
    pending = false;
    replay(entries[at - 1]);
    *status = entries[at - 1].status;
    return true;
  }
  ++misses;
  return false;
}

void keep_fact(unsigned number, const char* value, size_t len) {
  record(kCallbackFact, number, value, len);
}

void keep(int status, std::span<const StandardFact> standard) {
  if (!pending) return;
  pending = false;
  const uint32_t ttl = status == 0               ? settings.ttl
                       : status == ERR_PERMANENT ? settings.negative_ttl
                                                 : 0;
  // An answer that was being worked out when SIGHUP came may be older than what the signal asked
  // for: it is not kept.
  if (ttl == 0 || hangups != pending_hangups) return;
  for (const StandardFact& f : standard)
    if (f.text != nullptr) record(kStandardFact, f.number, f.text, strlen(f.text));
  if (recorded_too_long) return;

  unsigned char* facts = nullptr;
  if (recorded.len != 0) {
    facts = static_cast<unsigned char*>(malloc(recorded.len));
    if (facts == nullptr) return;  // not kept; the answer itself stands
    memcpy(facts, recorded.s, recorded.len);
  }
  const uint32_t at = find(digest);
  if (at != 0) remove(at - 1);
  if (entries[oldest].used) remove(oldest);
  Entry& e = entries[oldest];
  memcpy(e.digest, digest, kDigest);
  e.expires = now_ms() + int64_t{ttl} * 1000;
  e.facts = facts;
  e.facts_len = recorded.len;
  e.status = status;
  e.used = true;
  const uint32_t chain = chain_of(digest);
  e.next = chains[chain];
  chains[chain] = oldest + 1;
  ++in_use;
  oldest = oldest + 1 == settings.size ? 0 : oldest + 1;
}

const axo::module::CacheHooks hooks = {answer, keep_fact, keep};

}  // namespace

namespace axo::module {

const char* cache_settings(const char* ttl, const char* negative_ttl, const char* size,
                           CacheSettings* out) {
  CacheSettings s;
  if (ttl != nullptr && !parse_number(ttl, kCacheMaxTtl, &s.ttl))
    return "AXO_CACHE_TTL must be a number of seconds from 0 to 2147483647";
  if (negative_ttl != nullptr && !parse_number(negative_ttl, kCacheMaxTtl, &s.negative_ttl))
    return "AXO_CACHE_NEGATIVE_TTL must be a number of seconds from 0 to 2147483647";
  if (size != nullptr && (!parse_number(size, kCacheMaxSize, &s.size) || s.size == 0))
    return "AXO_CACHE_SIZE must be a number of entries from 1 to 1000000";
  *out = s;
  return nullptr;
}

bool cache_configure(const CacheSettings& wanted) {
  cache_hooks = nullptr;
  free_all();
  explicit_bzero(&keyed, sizeof keyed);
  settings = wanted;
  hits = misses = 0;
  hangups_seen = hangups;
  if (wanted.ttl == 0) return true;

  uint32_t chain_count = 1;
  while (chain_count < wanted.size) chain_count <<= 1;
  chain_mask = chain_count - 1;
  entries = static_cast<Entry*>(calloc(wanted.size, sizeof *entries));
  chains = static_cast<uint32_t*>(calloc(chain_count, sizeof *chains));
  uint8_t key[32];
  size_t got = 0;
  while (entries != nullptr && chains != nullptr && got < sizeof key) {
    const ssize_t n = getrandom(key + got, sizeof key - got, 0);
    if (n < 0 && errno != EINTR) break;
    if (n > 0) got += static_cast<size_t>(n);
  }
  if (got < sizeof key || !str_alloc(&recorded, 256)) {
    free_all();
    return false;
  }
  hmac_sha256_set_key(&keyed, sizeof key, key);
  explicit_bzero(key, sizeof key);
  cache_hooks = &hooks;
  return true;
}

void cache_flush() { flush(); }

void cache_start() {
  CacheSettings s;
  const char* error = cache_settings(getenv("AXO_CACHE_TTL"), getenv("AXO_CACHE_NEGATIVE_TTL"),
                                     getenv("AXO_CACHE_SIZE"), &s);
  if (error != nullptr) msg_die(1, "usage: ", error, nullptr, nullptr, nullptr, nullptr, 0);
  if (s.ttl == 0) return;
  if (!cache_configure(s))
    msg_die(ERR_IO, "unable to set up the answer cache", nullptr, nullptr, nullptr, nullptr,
            nullptr, 1);
  struct sigaction sa = {};
  sa.sa_handler = on_hangup;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGHUP, &sa, nullptr);
}

CacheStats cache_stats() { return {hits, misses, in_use}; }

void cache_set_clock(int64_t (*clock)()) {
  now_ms = clock != nullptr ? clock : axo::util::monotonic_ms;
}

void cache_visit_storage(void (*visit)(const void* data, size_t len, void* arg), void* arg) {
  visit(&settings, sizeof settings, arg);
  visit(digest, sizeof digest, arg);
  visit(&keyed, sizeof keyed, arg);
  if (recorded.s != nullptr) visit(recorded.s, recorded.size, arg);
  if (entries == nullptr) return;
  visit(entries, size_t{settings.size} * sizeof *entries, arg);
  visit(chains, (size_t{chain_mask} + 1) * sizeof *chains, arg);
  for (uint32_t i = 0; i < settings.size; ++i)
    if (entries[i].facts != nullptr) visit(entries[i].facts, entries[i].facts_len, arg);
}

}  // namespace axo::module
