// The fixed mechanism table, the list of enabled mechanisms built from the environment, and the
// life of an exchange record. Process-wide list, rebuilt by every sasl_init.
#include <stdlib.h>
#include <string.h>

#include "sasl/sasl_internal.h"
#include "util/ucspi_getenv.h"

namespace {

// LOGIN is enabled by the PLAIN variable; AXO_SASL_LOGIN is its fallback when that is unset.
sasl_mechanism mechanisms[] = {
    {"LOGIN", "AXO_SASL_PLAIN", nullptr, sasl_login_start, nullptr},
    {"PLAIN", "AXO_SASL_PLAIN", nullptr, sasl_plain_start, nullptr},
    {"CRAM-MD5", "AXO_SASL_CRAM_MD5", nullptr, sasl_cram_md5_start, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
sasl_mechanism& login = mechanisms[0];

void release(sasl_exchange* exchange) {
  axo::sasl::forget(&exchange->challenge);
  axo::sasl::forget(&exchange->username);
  exchange->step = nullptr;
}

}  // namespace

namespace axo::sasl {

void forget(str* s) noexcept {
  if (s->s != nullptr) explicit_bzero(s->s, s->size);
  str_free(s);
}

int finish(sasl_exchange* exchange, int result) noexcept {
  if (result != SASL_CONTINUE) release(exchange);
  return result;
}

int ask(sasl_exchange* exchange, std::string_view bytes, str* challenge,
        int (*next)(sasl_exchange*, const str*, str*) noexcept) noexcept {
  if (!str_copyb(challenge, bytes.data(), static_cast<uint32_t>(bytes.size())))
    return finish(exchange, SASL_UNAVAILABLE);
  exchange->step = next;
  return SASL_CONTINUE;
}

}  // namespace axo::sasl

extern "C" {

const sasl_mechanism* sasl_mechanisms;

int sasl_init(sasl_exchange* exchange) noexcept {
  // Rebuilt from scratch: rows enabled by an earlier call whose variable has gone are left out.
  const sasl_mechanism* head = nullptr;
  const sasl_mechanism** tail = &head;
  for (sasl_mechanism* row = mechanisms; row->name != nullptr; ++row) {
    row->module = getenv(row->variable);
    row->next = nullptr;
    if (row->module == nullptr) continue;
    *tail = row;
    tail = &row->next;
  }
  if (login.module == nullptr && (login.module = getenv("AXO_SASL_LOGIN")) != nullptr) {
    login.next = head;
    head = &login;
  }
  sasl_mechanisms = head;

  release(exchange);
  exchange->mechanism = nullptr;
  exchange->domain = ucspi_getenv("LOCALHOST");
  return 1;
}

void sasl_end(sasl_exchange* exchange) noexcept { release(exchange); }

}  // extern "C"
