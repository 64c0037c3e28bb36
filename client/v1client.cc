// The protocol-1 client: one module, account and domain, credential strings in order. The
// request and the response are static; facts are found by walking the response in place.
#include "axo/v1client.h"

#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "client/client_decimal.h"
#include "client/client_facts.h"
#include "client/client_fd.h"
#include "client/client_transport.h"

namespace {

using axo::client::Purpose;

axo_packet request;
axo_packet response;

// The iteration cursor: the position after the previous match (or on the end of the list), and
// the number that was asked.
bool has_position;
uint32_t position;
int last_number = -1;

void reset_cursor() {
  has_position = false;
  last_number = -1;
}

// Finds the next occurrence of `number`. The walk never leaves the bytes received, so a lookup
// after an unchecked (failed) response is as safe as one after a checked response.
[[nodiscard]] int find_fact(int number, const char** value) {
  uint32_t p = has_position && number == last_number ? position : 1;
  last_number = number;
  has_position = true;
  const uint32_t c = response.length;
  while (p < c && response.data[p] != 0) {
    const unsigned entry = response.data[p];
    const void* nul = memchr(response.data + p + 1, 0, c - p - 1);
    if (nul == nullptr) break;
    const uint32_t value_at = p + 1;
    p = static_cast<uint32_t>(static_cast<const unsigned char*>(nul) - response.data) + 1;
    if (static_cast<int>(entry) == number) {
      position = p;
      *value = reinterpret_cast<const char*>(response.data) + value_at;
      return 0;
    }
  }
  position = p;
  return ERR_NO_FACT;
}

// Adds a text and its NUL; false when the request would pass 510 bytes.
[[nodiscard]] bool add_string(const char* text, size_t len) {
  if (request.length + len + 1 > AXO_MESSAGE_MAX - 2) return false;
  memcpy(request.data + request.length, text, len);
  request.length += static_cast<uint32_t>(len);
  request.data[request.length++] = 0;
  return true;
}

// Builds the request; `too_long` is the status when it would pass 510 bytes.
[[nodiscard]] int build_request(const char* account, const char* domain, char* const* credentials,
                                int split, int too_long) {
  size_t account_len = strlen(account);
  if (domain == nullptr) domain = "";
  if (split) {
    const char* chars = getenv("AXO_ACCOUNT_SPLIT_CHARS");
    if (chars == nullptr) chars = axo_client_account_split_chars;
    for (size_t i = account_len; i-- > 0;) {
      if (strchr(chars, account[i]) == nullptr) continue;
      domain = account + i + 1;
      account_len = i;
      break;
    }
  }
  request.length = 0;
  request.data[request.length++] = 1;
  if (!add_string(account, account_len) || !add_string(domain, strlen(domain))) return too_long;
  for (char* const* c = credentials; c != nullptr && *c != nullptr; ++c)
    if (!add_string(*c, strlen(*c))) return too_long;
  request.data[request.length++] = 0;
  return 0;
}

[[nodiscard]] int take_facts() {
  const char *username, *directory;
  uint64_t uid, gid;
  if (find_fact(FACT_USERNAME, &username) != 0 || axo_client_fact_uint(FACT_USERID, &uid) != 0 ||
      axo_client_fact_uint(FACT_GROUPID, &gid) != 0 || find_fact(FACT_DIRECTORY, &directory) != 0)
    return ERR_BAD_MODULE_DATA;
  axo_fact_username = username;
  axo_fact_userid = uid;
  axo_fact_groupid = gid;
  axo_fact_directory = directory;
  axo::client::take_optional_facts(find_fact);
  return 0;
}

[[nodiscard]] int authenticate(const char* module, const char* account, const char* domain,
                               char* const* credentials, int split, Purpose purpose) {
  // Everything a protocol-1 request holds is what the party gave: what no request can carry
  // matches no account, and a check refuses it (see the protocol-2 client).
  const int too_long = purpose == Purpose::kCheck ? ERR_PERMANENT : ERR_GENERAL;
  if (const int status = build_request(account, domain, credentials, split, too_long); status != 0)
    return status;
  int status;
  {
    axo::client::SigpipeIgnored sigpipe;
    status = axo::client::exchange(module, &request, &response, purpose);
  }
  if (status != 0) return status;
  reset_cursor();

  const uint32_t c = response.length;
  if (c == 0) return ERR_BAD_MODULE_DATA;
  if (response.data[0] != 0) return response.data[0];
  if (c < 3 || response.data[c - 1] != 0 || response.data[c - 2] != 0) return ERR_BAD_MODULE_DATA;
  return take_facts();
}

int run_call(const char* module, const char* account, const char* domain, char* const* credentials,
             int split, Purpose purpose) {
  // Until a new response has been read there are no facts to look up.
  response.length = 0;
  reset_cursor();
  axo::client::forget_facts_in(response.data, sizeof response.data);
  const int status = authenticate(module, account, domain, credentials, split, purpose);
  // The request may hold a password.
  explicit_bzero(request.data, request.length);
  request.length = 0;
  return status;
}

}  // namespace

extern "C" {

const char* axo_client_account_split_chars = "@";

int axo_client_authenticate(const char* module, const char* account, const char* domain,
                            char* const* credentials, int split) noexcept {
  return run_call(module, account, domain, credentials, split, Purpose::kAny);
}

int axo_client_verify(const char* module, const char* account, const char* domain,
                      char* const* credentials, int split) noexcept {
  return run_call(module, account, domain, credentials, split, Purpose::kCheck);
}

int axo_client_fact_str(int number, const char** value) noexcept {
  return find_fact(number, value);
}

int axo_client_fact_uint(int number, uint64_t* value) noexcept {
  const char* text;
  if (find_fact(number, &text) != 0) return ERR_NO_FACT;
  return axo::client::parse_decimal(text, value) ? 0 : ERR_BAD_MODULE_DATA;
}

}  // extern "C"
