// libFuzzer target: any bytes as a request, in both lookup modes, through decoding, the callbacks
// and the fact writer. The callbacks echo credentials back as facts, so long and odd values reach
// the writer. The response must stay within 512 bytes and end in its terminator.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "axo/module.h"

extern "C" {
const char program[] = "request_fuzz";
int axo_module_init(void) noexcept { return 0; }
int axo_module_lookup(void) noexcept {
  axo_module_fact_str(FACT_OUTOFSCOPE, axo_module_credentials[CRED_DOMAIN].s);
  return axo_module_credentials[CRED_ACCOUNT].len == 0 ? ERR_NO_CREDENTIAL : 0;
}
int axo_module_authenticate(void) noexcept { return 0; }
int axo_module_results(void) noexcept {
  axo_fact_username = axo_module_credentials[CRED_ACCOUNT].s;
  axo_fact_directory = axo_module_credentials[CRED_PASSWORD].s;
  axo_fact_realname = axo_module_credentials[CRED_CHALLENGE].s;
  axo_fact_shell = axo_module_credentials[CRED_RESPONSE].s;
  axo_fact_userid = axo_module_credentials[CRED_RESPONSE_TYPE].len;
  for (const str& slot : axo_module_credentials) axo_module_fact_str(FACT_SUPP_GROUPID, slot.s);
  return 0;
}
void axo_module_stop(void) noexcept {}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = false;
  if (!started) {
    axo_module_init_request();
    started = true;
  }
  for (const char* secret : {static_cast<const char*>(nullptr), "", "s"}) {
    axo_module_lookup_secret = secret;
    axo_module_inbuflen = static_cast<uint32_t>(size > AXO_MESSAGE_MAX ? AXO_MESSAGE_MAX : size);
    memcpy(axo_module_inbuffer, data, axo_module_inbuflen);
    const int status = axo_module_handle_request();
    axo_module_fact_end(static_cast<unsigned>(status));
    if (axo_module_outbuflen < 2 || axo_module_outbuflen > AXO_MESSAGE_MAX) abort();
    if (axo_module_outbuffer[axo_module_outbuflen - 1] != 0) abort();
  }
  return 0;
}
}
