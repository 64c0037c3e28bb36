// The protocol-2 client: one request to a list of modules, out-of-scope fall-through, and the
// facts of the answer read in place. The request, the response and the fact table are static:
// one exchange at a time, and no allocation per call beyond the growth of the module-list copy.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <span>
#include <string_view>

#include "axo/client.h"
#include "client/client_decimal.h"
#include "client/client_facts.h"
#include "client/client_fd.h"
#include "client/client_transport.h"
#include "client/v2client_response.h"

namespace {

using axo::client::FactEntry;
using axo::client::Purpose;

constexpr int kDefaultRandomBytes = 8;

str module_list;  // the caller's list with every comma replaced by a NUL
bool initialized;
int configured_count;  // the random bytes per request to a UDP module, decided once
unsigned char randombytes[255];

axo_packet request;
axo_packet response;
FactEntry offsets[axo::client::kFactTable];

// The iteration cursor of the fact lookups.
int last_number = -1;
uint32_t last_offset;
bool end_mark;

void reset_cursor() {
  last_number = -1;
  end_mark = false;
}

// Finds the next occurrence of `number`: its value's position in the response.
[[nodiscard]] int find_fact(int number, uint32_t* offset) {
  uint32_t i = number == last_number && !end_mark ? last_offset : 0;
  last_number = number;
  for (; offsets[i].number != 0; ++i) {
    if (static_cast<int>(offsets[i].number) != number) continue;
    last_offset = i + 1;
    end_mark = false;
    *offset = offsets[i].offset;
    return 0;
  }
  end_mark = true;
  return ERR_NO_FACT;
}

std::string_view value_at(uint32_t offset) {
  // The length byte sits just before the value and is never overwritten.
  return {reinterpret_cast<const char*>(response.data) + offset, response.data[offset - 1]};
}

[[nodiscard]] bool add_item(unsigned number, const void* bytes, uint32_t len) {
  if (len > 255 || request.length + 2 + len > AXO_MESSAGE_MAX - 2) return false;
  request.data[request.length++] = static_cast<unsigned char>(number);
  request.data[request.length++] = static_cast<unsigned char>(len);
  if (len != 0) memcpy(request.data + request.length, bytes, len);
  request.length += len;
  return true;
}

// Decides the random-byte count once per process: AXO_RANDOM_BYTES read as atoi reads it.
void initialize_random() {
  axo_random_init();
  configured_count = kDefaultRandomBytes;
  if (const char* value = getenv("AXO_RANDOM_BYTES")) {
    const long n = strtol(value, nullptr, 10);
    configured_count = n < INT_MIN ? INT_MIN : (n > INT_MAX ? INT_MAX : static_cast<int>(n));
  }
  initialized = true;
}

// Whether a credential is one that a service passes on from the party it checks (rather than one
// it makes itself, such as a challenge).
bool from_the_party(unsigned number) {
  return number == CRED_ACCOUNT || number == CRED_DOMAIN || number == CRED_PASSWORD ||
         number == CRED_RESPONSE;
}

[[nodiscard]] int build_request(uint32_t count, const axo_credential* credentials,
                                uint32_t random_count, Purpose purpose) {
  request.length = 0;
  // The header is framed as an item numbered 2 holding the random bytes.
  if (!add_item(2, randombytes, random_count)) return ERR_GENERAL;
  bool has_secret = false;
  if (purpose == Purpose::kCheck)
    for (uint32_t i = 0; i < count; ++i) {
      const unsigned number = credentials[i].type & 0xFF;
      // A check that carried a secret could be answered as a lookup.
      if (number == CRED_SECRET) return ERR_GENERAL;
      if (!from_the_party(number) && credentials[i].value.len > 255) return ERR_GENERAL;
    }
  // What the party gave that no request can carry (a user name of 300 bytes) matches no account:
  // a check refuses it, so that nobody can make a service report a failure to check at will.
  const int too_long = purpose == Purpose::kCheck ? ERR_PERMANENT : ERR_GENERAL;
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned number = credentials[i].type & 0xFF;
    if (number == CRED_SECRET) has_secret = true;
    if (!add_item(number, credentials[i].value.s, credentials[i].value.len)) return too_long;
  }
  if (purpose == Purpose::kAny && !has_secret)
    if (const char* secret = getenv(axo::client::kLookupSecretVariable))
      if (!add_item(CRED_SECRET, secret, static_cast<uint32_t>(strlen(secret)))) return ERR_GENERAL;
  request.data[request.length++] = 0;
  return 0;
}

// Fills the fact variables from a successful response; ERR_BAD_MODULE_DATA when a required fact
// is missing or not a number.
[[nodiscard]] int take_facts() {
  uint32_t offset;
  uint64_t uid, gid;
  if (find_fact(FACT_USERNAME, &offset) != 0) return ERR_BAD_MODULE_DATA;
  const char* username = value_at(offset).data();
  if (axo_client_fact_uint(FACT_USERID, &uid) != 0) return ERR_BAD_MODULE_DATA;
  if (axo_client_fact_uint(FACT_GROUPID, &gid) != 0) return ERR_BAD_MODULE_DATA;
  if (find_fact(FACT_DIRECTORY, &offset) != 0) return ERR_BAD_MODULE_DATA;
  axo_fact_username = username;
  axo_fact_userid = uid;
  axo_fact_groupid = gid;
  axo_fact_directory = value_at(offset).data();
  axo::client::take_optional_facts([](int number, const char** value) {
    uint32_t at;
    const int status = find_fact(number, &at);
    if (status == 0) *value = value_at(at).data();
    return status;
  });
  return 0;
}

[[nodiscard]] int authenticate(const char* modules, uint32_t count,
                               const axo_credential* credentials, Purpose purpose) {
  if (!str_copys(&module_list, modules)) return ERR_IO | ERR_FATAL;
  str_subst(&module_list, ',', 0);
  const char* const end = module_list.s + module_list.len;
  // No module to ask is a mistake in the caller's configuration, not an answer about the account.
  if (module_list.len == 0) return ERR_GENERAL;

  uint32_t random_count = 0;
  for (const char* name = module_list.s; name < end; name += strlen(name) + 1) {
    if (!axo::client::names_udp(name)) continue;
    if (!initialized) initialize_random();
    if (configured_count < 0 || configured_count > 255) return ERR_GENERAL;
    random_count = static_cast<uint32_t>(configured_count);
    axo_random_fill(randombytes, random_count);
    break;
  }
  if (const int status = build_request(count, credentials, random_count, purpose); status != 0)
    return status;

  axo::client::SigpipeIgnored sigpipe;
  for (const char* name = module_list.s; name < end; name += strlen(name) + 1) {
    // The table describes the response buffer, which this exchange overwrites: until a new
    // response has been read there are no facts to look up.
    offsets[0] = {0, 0};
    reset_cursor();
    if (const int status = axo::client::exchange(name, &request, &response, purpose); status != 0)
      return status;
    if (axo::client::read_response(std::span(response.data, response.length),
                                   std::span(randombytes, random_count), offsets) != 0)
      return ERR_BAD_MODULE_DATA;
    reset_cursor();

    const int status = response.data[0];
    if (status == 0) return take_facts();
    if (status != ERR_PERMANENT) return status;
    // The module refused: it owns the account only when it says so (out of scope 0).
    uint64_t scope;
    if (axo_client_fact_uint(FACT_OUTOFSCOPE, &scope) == 0 && scope == 0) return ERR_PERMANENT;
  }
  return ERR_PERMANENT;
}

// Both calls leave no password behind in the request, and no stale facts in the cursor.
int run_call(const char* modules, uint32_t count, const axo_credential* credentials,
             Purpose purpose) {
  offsets[0] = {0, 0};
  axo::client::forget_facts_in(response.data, sizeof response.data);
  const int status = authenticate(modules, count, credentials, purpose);
  explicit_bzero(request.data, request.length);
  request.length = 0;
  reset_cursor();
  return status;
}

}  // namespace

extern "C" {

const char* axo_client_account_split_chars = "@";

int axo_client_authenticate(const char* modules, uint32_t count,
                            const axo_credential* credentials) noexcept {
  return run_call(modules, count, credentials, Purpose::kAny);
}

int axo_client_verify(const char* modules, uint32_t count,
                      const axo_credential* credentials) noexcept {
  return run_call(modules, count, credentials, Purpose::kCheck);
}

int axo_client_fact_str(int number, const char** value, uint32_t* length) noexcept {
  uint32_t offset;
  if (find_fact(number, &offset) != 0) return ERR_NO_FACT;
  const std::string_view text = value_at(offset);
  *value = text.data();
  *length = static_cast<uint32_t>(text.size());
  return 0;
}

int axo_client_fact_uint(int number, uint64_t* value) noexcept {
  uint32_t offset;
  if (find_fact(number, &offset) != 0) return ERR_NO_FACT;
  return axo::client::parse_decimal(value_at(offset), value) ? 0 : ERR_BAD_MODULE_DATA;
}

int axo_client_split_account(str* account, str* domain) noexcept {
  const char* chars = getenv("AXO_ACCOUNT_SPLIT_CHARS");
  if (chars == nullptr) chars = axo_client_account_split_chars;
  for (uint32_t i = account->len; i-- > 0;) {
    const char c = account->s[i];
    if (c == 0 || strchr(chars, c) == nullptr) continue;
    if (!str_copyb(domain, account->s + i + 1, account->len - i - 1)) return 0;
    str_truncate(account, i);
    return 1;
  }
  return 1;
}

}  // extern "C"
