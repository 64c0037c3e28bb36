// The fact writer: builds the response in axo_module_outbuffer in the protocol version of the
// request being answered. axo_module_outbuflen is the write position while a response is built.
#include "module/module_fact.h"

#include <string.h>

#include "axo/module.h"
#include "module/module_hooks.h"

extern "C" {
unsigned char axo_module_outbuffer[AXO_MESSAGE_MAX];
uint32_t axo_module_outbuflen;
}

namespace {

// Where each fact of the response begins, so that the last ones can be taken back. A fact takes
// at least two bytes, so 256 entries cover any response.
uint16_t fact_starts[256];
uint32_t fact_count;

bool protocol1() { return axo_module_inbuflen > 0 && axo_module_inbuffer[0] == 1; }

// Appends one fact when it fits. A fact that does not fit is dropped rather than cut: a cut
// response would be malformed as a whole and lose every fact, and a dropped optional fact reads as
// absent; a dropped required fact still makes the client reject the response, never accept a
// truncated value. One byte always stays free for the terminator that fact_end appends.
void add(unsigned number, const char* value, size_t len) {
  unsigned char* out = axo_module_outbuffer;
  uint32_t& pos = axo_module_outbuflen;
  if (number == 0 || number > 255) return;  // 0 would end the list early
  const uint32_t size = axo::module::fact_size(len);
  if (size == 0 || pos + size + 1 > AXO_MESSAGE_MAX) return;
  fact_starts[fact_count++] = static_cast<uint16_t>(pos);
  if (protocol1()) {
    out[pos++] = static_cast<unsigned char>(number);
    memcpy(out + pos, value, len);
    pos += static_cast<uint32_t>(len);
    out[pos++] = 0;
  } else {
    out[pos++] = static_cast<unsigned char>(number);
    out[pos++] = static_cast<unsigned char>(len);
    memcpy(out + pos, value, len);
    pos += static_cast<uint32_t>(len);
  }
}

}  // namespace

namespace axo::module {

void (*fact_recorder)(unsigned number, const char* value, size_t len);

uint32_t fact_size(size_t len) {
  if (protocol1()) return static_cast<uint32_t>(len > AXO_MESSAGE_MAX ? 0 : 1 + len + 1);
  return len > 255 ? 0 : static_cast<uint32_t>(2 + len);
}

void make_room(uint32_t needed) {
  while (fact_count > 0 && axo_module_outbuflen + needed + 1 > AXO_MESSAGE_MAX)
    axo_module_outbuflen = fact_starts[--fact_count];
}

}  // namespace axo::module

extern "C" {

void axo_module_fact_start(void) noexcept {
  axo_module_outbuffer[0] = 0;  // the status, stored by fact_end
  axo_module_outbuflen = 1;
  fact_count = 0;
  if (protocol1()) return;
  // Echo the random bytes, never more than the request holds.
  uint32_t count = 0;
  if (axo_module_inbuflen >= 2) {
    count = axo_module_inbuffer[1];
    if (count > axo_module_inbuflen - 2) count = axo_module_inbuflen - 2;
    memcpy(axo_module_outbuffer + 2, axo_module_inbuffer + 2, count);
  }
  axo_module_outbuffer[1] = static_cast<unsigned char>(count);
  axo_module_outbuflen = 2 + count;
}

void axo_module_fact_str(unsigned number, const char* text) noexcept {
  if (text == nullptr) text = "";
  const size_t len = strlen(text);
  if (axo::module::fact_recorder != nullptr) axo::module::fact_recorder(number, text, len);
  add(number, text, len);
}

void axo_module_fact_uint(unsigned number, uint64_t value) noexcept {
  char digits[20];
  const size_t len = fmt_udec(digits, value);
  if (axo::module::fact_recorder != nullptr) axo::module::fact_recorder(number, digits, len);
  add(number, digits, len);
}

void axo_module_fact_end(unsigned status) noexcept {
  axo_module_outbuffer[0] = static_cast<unsigned char>(status & 0xFF);
  axo_module_outbuffer[axo_module_outbuflen++] = 0;
}

}  // extern "C"
