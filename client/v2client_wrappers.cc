// Account, domain and password in one call, for programs that have nothing else to send: a
// password check, which no module answers in lookup mode, and a lookup, which sends no password.
#include <string.h>

#include "axo/client.h"

namespace {

using Call = int (*)(const char*, uint32_t, const axo_credential*) noexcept;

// Copies the texts into the slots; false when memory runs out. *use_domain tells whether the
// domain slot is sent: a domain given, or one split off the account.
[[nodiscard]] bool fill(str* account_value, str* domain_value, str* password_value,
                        const char* account, const char* domain, const char* password, int split,
                        bool* use_domain) {
  if (!str_copys(account_value, account)) return false;
  const bool given = domain != nullptr && domain[0] != 0;
  if (given && !str_copys(domain_value, domain)) return false;
  if (split && !axo_client_split_account(account_value, domain_value)) return false;
  *use_domain = given || domain_value->len != 0;
  return password == nullptr || password[0] == 0 || str_copys(password_value, password);
}

int wrap(Call call, const char* modules, const char* account, const char* domain,
         const char* password, int split) {
  axo_credential slots[3] = {{CRED_ACCOUNT, {}}, {CRED_DOMAIN, {}}, {CRED_PASSWORD, {}}};
  bool use_domain = false;
  int status = ERR_IO;
  if (fill(&slots[0].value, &slots[1].value, &slots[2].value, account, domain, password, split,
           &use_domain)) {
    // In the order account, domain, password; an empty password is not sent at all.
    axo_credential credentials[3];
    uint32_t count = 0;
    credentials[count++] = slots[0];
    if (use_domain) credentials[count++] = slots[1];
    if (slots[2].value.len != 0) credentials[count++] = slots[2];
    status = call(modules, count, credentials);
  }
  if (slots[2].value.s != nullptr) explicit_bzero(slots[2].value.s, slots[2].value.size);
  for (auto& slot : slots) str_free(&slot.value);
  return status;
}

}  // namespace

extern "C" {

int axo_client_authenticate_password(const char* modules, const char* account, const char* domain,
                                     const char* password, int split) noexcept {
  return wrap(axo_client_verify, modules, account, domain, password, split);
}

int axo_client_lookup(const char* modules, const char* account, const char* domain,
                      int split) noexcept {
  return wrap(axo_client_authenticate, modules, account, domain, nullptr, split);
}

}  // extern "C"
