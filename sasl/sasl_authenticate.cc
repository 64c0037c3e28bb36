// The checks that end every mechanism: what an exchange collected becomes one password check
// through the client library, never answered in lookup mode, and the module's status becomes a
// SASL result. Every string built for a check is a copy, wiped and released before it returns.
#include "axo/client.h"
#include "sasl/sasl_internal.h"

namespace axo::sasl {
namespace {

// The items of one check, released (wiped) however the check ends.
template <uint32_t N>
struct Items {
  axo_credential item[N] = {};
  Items() = default;
  Items(const Items&) = delete;
  Items& operator=(const Items&) = delete;
  ~Items() {
    for (axo_credential& c : item) forget(&c.value);
  }
};

[[nodiscard]] bool put(axo_credential* item, uint32_t type, std::string_view bytes) {
  item->type = type;
  return str_copyb(&item->value, bytes.data(), static_cast<uint32_t>(bytes.size())) != 0;
}

// Account and domain: the account's own domain after its last split character, else the
// record's default domain, else the empty text.
[[nodiscard]] bool setup(axo_credential* items, const sasl_exchange* exchange,
                         std::string_view account) {
  const char* domain = exchange->domain != nullptr ? exchange->domain : "";
  return put(&items[0], CRED_ACCOUNT, account) && put(&items[1], CRED_DOMAIN, domain) &&
         axo_client_split_account(&items[0].value, &items[1].value) != 0;
}

[[nodiscard]] int ask_modules(const sasl_exchange* exchange, uint32_t count,
                              const axo_credential* items) {
  // A record whose mechanism has gone from the list since (a later sasl_init) has no modules.
  const sasl_mechanism* mechanism = exchange->mechanism;
  if (mechanism == nullptr || mechanism->module == nullptr) return SASL_UNAVAILABLE;
  // A verification: no lookup secret from the service's environment can let a module skip the
  // password, and what no request can carry comes back as a refusal.
  const int status = axo_client_verify(mechanism->module, count, items);
  if (status == 0) return SASL_ACCEPTED;
  return status == ERR_PERMANENT ? SASL_REJECTED : SASL_UNAVAILABLE;
}

}  // namespace

int check_plain(const sasl_exchange* exchange, std::string_view account,
                std::string_view password) noexcept {
  // No account has the empty password: a refusal, not a question for the modules.
  if (password.empty()) return SASL_REJECTED;
  Items<3> items;
  if (!setup(items.item, exchange, account) || !put(&items.item[2], CRED_PASSWORD, password))
    return SASL_UNAVAILABLE;
  return ask_modules(exchange, 3, items.item);
}

int check_cram(const sasl_exchange* exchange, std::string_view account, std::string_view mechanism,
               std::string_view challenge, std::string_view response) noexcept {
  if (response.empty()) return SASL_REJECTED;
  Items<5> items;
  if (!setup(items.item, exchange, account) || !put(&items.item[2], CRED_CHALLENGE, challenge) ||
      !put(&items.item[3], CRED_RESPONSE, response) ||
      !put(&items.item[4], CRED_RESPONSE_TYPE, mechanism))
    return SASL_UNAVAILABLE;
  return ask_modules(exchange, 5, items.item);
}

}  // namespace axo::sasl

extern "C" {

int sasl_authenticate_plain(sasl_exchange* exchange, const char* account,
                            const char* password) noexcept {
  return axo::sasl::check_plain(exchange, account, password);
}

int sasl_authenticate_cram(sasl_exchange* exchange, const char* account, const char* mechanism,
                           const str* challenge, const str* response) noexcept {
  return axo::sasl::check_cram(exchange, account, mechanism, axo::sasl::view(challenge),
                               axo::sasl::view(response));
}

}  // extern "C"
