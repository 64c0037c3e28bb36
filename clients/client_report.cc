// The failure message that the client programs share.
#include "clients/client_report.h"

#include "axo/nub.h"
#include "axo/protocol.h"

namespace axo::clients {

void report_failure(int status, bool die) {
  char digits[21];
  // The cast makes a negative status print as a large number, so -1 shows as 4294967295 with the
  // unknown text. 21 bytes hold the longest 64-bit decimal and its NUL.
  digits[fmt_udec(digits, static_cast<unsigned>(status))] = 0;
  const char* text = status >= 0 && status < axo_nerr ? axo_errlist[status] : "Unknown error code";
  if (die)
    msg_die(status & 0xFF, "Authentication failed, error #", digits, " (", text, ")", nullptr, 0);
  msg_common("Authentication failed, error #", digits, " (", text, ")", nullptr, 0);
}

}  // namespace axo::clients
