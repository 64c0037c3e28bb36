// libFuzzer target: arbitrary client responses fed to each mechanism's steps. The input's first
// byte picks the mechanism, whether an initial response is sent and what the module answers; the
// rest is a run of responses, each a length byte and that many bytes. The module is a stand-in
// for the client library that checks what each check sends.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "axo/client.h"
#include "axo/sasl.h"

extern "C" {
const char program[] = "sasl_fuzz";
}

namespace {

sasl_exchange ex;
int answer;

std::string_view value(const axo_credential& c) { return {c.value.s, c.value.len}; }

}  // namespace

// Stands in for the library's: no module runs, but every check must send well-formed items.
extern "C" int axo_client_authenticate(const char* modules, uint32_t count,
                                       const axo_credential* items) noexcept {
  if (modules == nullptr || (count != 3 && count != 5)) abort();
  if (items[0].type != CRED_ACCOUNT || items[1].type != CRED_DOMAIN) abort();
  for (uint32_t i = 0; i < count; ++i)
    if (items[i].value.s == nullptr || items[i].value.s[items[i].value.len] != 0) abort();
  if (count == 3 && items[2].type != CRED_PASSWORD) abort();
  if (count == 5) {
    if (items[2].type != CRED_CHALLENGE ||
        value(items[2]) != std::string_view(ex.challenge.s, ex.challenge.len))
      abort();
    if (items[3].type != CRED_RESPONSE || items[3].value.len != 16) abort();
    if (items[4].type != CRED_RESPONSE_TYPE || value(items[4]) != "CRAM-MD5") abort();
  }
  return answer;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    setenv("AXO_SASL_PLAIN", "fuzz", 1);
    setenv("AXO_SASL_CRAM_MD5", "fuzz", 1);
    return sasl_init(&ex) == 1;
  }();
  if (!ready || size == 0) return 0;
  const char* const names[] = {"LOGIN", "PLAIN", "CRAM-MD5"};
  const int answers[] = {0, ERR_PERMANENT, ERR_NO_CREDENTIAL, ERR_IO};
  const uint8_t pick = data[0];
  answer = answers[(pick >> 3) & 3];
  ++data;
  --size;

  str challenge = {}, response = {};
  const auto next = [&]() -> bool {
    if (size == 0) return false;
    size_t n = data[0];
    if (n > size - 1) n = size - 1;
    if (!str_copyb(&response, reinterpret_cast<const char*>(data + 1), static_cast<uint32_t>(n)))
      abort();
    data += n + 1;
    size -= n + 1;
    return true;
  };
  const bool initial = (pick & 4) != 0 && next();
  int r = sasl_start(&ex, names[pick % 3], initial ? &response : nullptr, &challenge);
  while (r == SASL_CONTINUE && next()) r = ex.step(&ex, &response, &challenge);
  if (r == SASL_CONTINUE) {
    sasl_end(&ex);
  } else if (r == 5 || r < 0 || r > SASL_MALFORMED || ex.challenge.s != nullptr ||
             ex.username.s != nullptr) {
    abort();  // an ended exchange holds nothing, and 5 is never a result
  }
  str_free(&challenge);
  str_free(&response);
  return 0;
}
