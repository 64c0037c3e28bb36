// axo-chain: a module without a database of its own. Each request is put, as a client, to up to
// ten module lists (AXO_CHAIN0 to AXO_CHAIN9) in turn; the first answer that is not a plain
// authentication failure is passed on. The module library and the client library share the fact
// variables of the process, so the accepting module's facts go out without being copied.
// Process-wide state, one request at a time.
#include <stdlib.h>

#include "axo/client.h"
#include "axo/module.h"

extern "C" {
const char program[] = "axo-chain";
}

namespace {

constexpr int kEntries = 10;

const char* chain[kEntries];  // the module lists, in the environment's storage
int chain_length;

void reset_facts() {
  const char** texts[] = {&axo_fact_username,      &axo_fact_realname,  &axo_fact_directory,
                          &axo_fact_shell,         &axo_fact_groupname, &axo_fact_sys_username,
                          &axo_fact_sys_directory, &axo_fact_domain,    &axo_fact_mailbox};
  for (const char** text : texts) *text = nullptr;
  axo_fact_userid = ~uint64_t{0};
  axo_fact_groupid = ~uint64_t{0};
}

}  // namespace

extern "C" {

int axo_module_init(void) noexcept {
  char name[] = "AXO_CHAIN0";
  chain_length = 0;
  // Set, even to the empty text, makes an entry; unset ones are skipped, keeping digit order.
  for (int digit = 0; digit < kEntries; ++digit) {
    name[sizeof name - 2] = static_cast<char>('0' + digit);
    if (const char* modules = getenv(name)) chain[chain_length++] = modules;
  }
  if (chain_length == 0) {
    msg_error("none of AXO_CHAIN0 to AXO_CHAIN9 is set", nullptr, nullptr, nullptr, nullptr,
              nullptr, 0);
    return ERR_CONFIG | ERR_FATAL;
  }
  reset_facts();
  return 0;
}

int axo_module_lookup(void) noexcept {
  // The request's credentials as they came, sharing the slots' text: an empty one is not sent.
  axo_credential credentials[AXO_CRED_SLOTS];
  uint32_t count = 0;
  for (uint32_t number = 0; number < AXO_CRED_SLOTS; ++number)
    if (axo_module_credentials[number].len != 0)
      credentials[count++] = {number, axo_module_credentials[number]};

  uint64_t outofscope = 1;
  bool reported = false;
  for (int entry = 0; entry < chain_length; ++entry) {
    reset_facts();
    const int status = axo_client_authenticate(chain[entry], count, credentials);
    // Accepted, or anything that is not a plain "no": that module's answer is the chain's.
    if (status != ERR_PERMANENT) return status;
    // Once some module has claimed the account (0), later answers cannot unclaim it.
    if (outofscope != 0 && axo_client_fact_uint(FACT_OUTOFSCOPE, &outofscope) == 0) reported = true;
  }
  if (reported) axo_module_fact_uint(FACT_OUTOFSCOPE, outofscope);
  return ERR_PERMANENT;
}

// The chained modules have judged the credentials already.
int axo_module_authenticate(void) noexcept { return 0; }

int axo_module_results(void) noexcept {
  // For the programs that a long-running chain starts later; a failure does not fail the request.
  (void)axo_client_setenv();
  return 0;
}

void axo_module_stop(void) noexcept {}

}  // extern "C"
