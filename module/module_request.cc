// Request handling shared by every server flavour: decode one request into the credential slots,
// check the lookup secret, run the module's callbacks in order and add the standard facts.
// Process-wide state, one request at a time.
#include <stdlib.h>
#include <string.h>

#include <span>

#include "axo/module.h"
#include "module/module_decode.h"
#include "module/module_fact.h"
#include "module/module_hooks.h"
#include "util/secret.h"

extern "C" {
str axo_module_credentials[AXO_CRED_SLOTS];
unsigned char axo_module_inbuffer[AXO_MESSAGE_MAX + 1];
uint32_t axo_module_inbuflen;
const char* axo_module_lookup_secret;
}

namespace {

[[nodiscard]] int empty_slots() {
  for (str& slot : axo_module_credentials) {
    // Storage is taken once, so that an absent slot still reads as an empty text.
    if (slot.s == nullptr && !str_alloc(&slot, 0)) return ERR_IO;
    explicit_bzero(slot.s, slot.len);
    str_truncate(&slot, 0);
  }
  return 0;
}

// The standard facts from the fact variables, in the order they are sent. `uid` and `gid` hold
// the digits of the two numeric ones.
void gather_standard_facts(axo::module::StandardFact* facts, char (&uid)[21], char (&gid)[21]) {
  uid[fmt_udec(uid, axo_fact_userid)] = 0;
  gid[fmt_udec(gid, axo_fact_groupid)] = 0;
  // A null text is an absent fact; the user name and directory are always sent.
  const axo::module::StandardFact all[axo::module::kStandardFacts] = {
      {FACT_USERNAME, axo_fact_username != nullptr ? axo_fact_username : ""},
      {FACT_USERID, uid},
      {FACT_GROUPID, gid},
      {FACT_REALNAME, axo_fact_realname},
      {FACT_DIRECTORY, axo_fact_directory != nullptr ? axo_fact_directory : ""},
      {FACT_SHELL, axo_fact_shell},
      {FACT_GROUPNAME, axo_fact_groupname},
      {FACT_SYS_USERNAME, axo_fact_sys_username},
      {FACT_SYS_DIRECTORY, axo_fact_sys_directory},
      {FACT_DOMAIN, axo_fact_domain},
      {FACT_MAILBOX, axo_fact_mailbox},
  };
  for (size_t i = 0; i < axo::module::kStandardFacts; ++i) facts[i] = all[i];
}

// The module's callbacks in their order; the status of the first that fails, else 0.
[[nodiscard]] int run_callbacks(bool lookup_mode) {
  int status;
  if ((status = axo_module_lookup()) != 0) return status;
  if (!lookup_mode && (status = axo_module_authenticate()) != 0) return status;
  return axo_module_results();
}

// Decodes the request and runs the callbacks; the status of the request.
[[nodiscard]] int handle() {
  axo::module::answered_from_cache = false;
  axo_module_fact_start();
  if (empty_slots() != 0) return ERR_IO;

  const bool lookup_mode = axo_module_lookup_secret != nullptr;
  const uint32_t len =
      axo_module_inbuflen > AXO_MESSAGE_MAX ? AXO_MESSAGE_MAX : axo_module_inbuflen;
  int status =
      axo::module::decode_request(std::span<const unsigned char>(axo_module_inbuffer, len),
                                  lookup_mode, [](unsigned slot, std::string_view value) {
                                    return str_copyb(&axo_module_credentials[slot], value.data(),
                                                     static_cast<uint32_t>(value.size()))
                                               ? 0
                                               : 1;
                                  });
  if (status != 0) return status;

  if (lookup_mode && axo_module_lookup_secret[0] != 0 &&
      !axo::util::same_secret(std::string_view(axo_module_credentials[CRED_SECRET].s,
                                               axo_module_credentials[CRED_SECRET].len),
                              axo_module_lookup_secret))
    return ERR_NO_CREDENTIAL;

  const axo::module::CacheHooks* const cache = axo::module::cache_hooks;
  if (cache != nullptr) {
    if (cache->answer(lookup_mode, &status)) {
      axo::module::answered_from_cache = true;
      return status;
    }
    axo::module::fact_recorder = cache->fact;
  }
  status = run_callbacks(lookup_mode);
  axo::module::fact_recorder = nullptr;

  axo::module::StandardFact standard[axo::module::kStandardFacts];
  char uid[21], gid[21];
  size_t count = 0;
  if (status == 0) {
    gather_standard_facts(standard, uid, gid);
    count = axo::module::kStandardFacts;
    axo::module::write_standard_facts(standard);
  }
  if (cache != nullptr) cache->keep(status, std::span(standard, count));
  return status;
}

}  // namespace

namespace axo::module {

const CacheHooks* cache_hooks;
bool answered_from_cache;

// They come first in importance: when the response cannot hold all, the facts that the callbacks
// added last (supplementary groups, as a rule) make way, so that an account in very many groups
// still gets a usable answer.
void write_standard_facts(std::span<const StandardFact> facts) {
  uint32_t needed = 0;
  for (const auto& f : facts)
    if (f.text != nullptr) needed += fact_size(strlen(f.text));
  make_room(needed);
  for (const auto& f : facts)
    if (f.text != nullptr) axo_module_fact_str(f.number, f.text);
}

}  // namespace axo::module

extern "C" {

void axo_module_init_request(void) noexcept {
  axo_module_lookup_secret = getenv("AXO_LOOKUP_SECRET");
  for (str& slot : axo_module_credentials) str_free(&slot);
}

int axo_module_handle_request(void) noexcept {
  const int status = handle();
  // The request may hold a password or a secret, and a long-running server keeps its buffers:
  // nothing reads them after handling but the log, which needs only the account and the domain.
  explicit_bzero(axo_module_inbuffer, sizeof axo_module_inbuffer);
  for (unsigned number = 0; number < AXO_CRED_SLOTS; ++number) {
    str& slot = axo_module_credentials[number];
    if (number == CRED_ACCOUNT || number == CRED_DOMAIN || slot.s == nullptr) continue;
    explicit_bzero(slot.s, slot.len);
    str_truncate(&slot, 0);
  }
  return status;
}

}  // extern "C"
