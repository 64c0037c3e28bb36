// The command-mode server: one request read from descriptor 0, one response written to
// descriptor 1, the status as the exit status.
#include <errno.h>
#include <unistd.h>

#include "axo/module.h"

extern "C" int command_main(void) noexcept {
  const int init = axo_module_init();
  if (init != 0) return init;

  // Bytes beyond the 512th are never read: the request ends there whatever follows.
  axo_module_inbuflen = 0;
  while (axo_module_inbuflen < AXO_MESSAGE_MAX) {
    const ssize_t n =
        read(0, axo_module_inbuffer + axo_module_inbuflen, AXO_MESSAGE_MAX - axo_module_inbuflen);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      axo_module_stop();
      return ERR_IO;
    }
    axo_module_inbuflen += static_cast<uint32_t>(n);
  }

  const int status = axo_module_handle_request();
  axo_module_fact_end(static_cast<unsigned>(status));
  int result = status & 0xFF;

  const unsigned char* p = axo_module_outbuffer;
  while (axo_module_outbuflen > 0) {
    const ssize_t n = write(1, p, axo_module_outbuflen);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (result == 0) result = ERR_IO;
      break;
    }
    p += n;
    axo_module_outbuflen -= static_cast<uint32_t>(n);
  }

  axo_module_stop();
  return result;
}
