// The exit status of a refused or failed authentication, in the style the caller asked for.
#include "clients/checkpassword/checkpassword_exit.h"

#include <string.h>

#include "axo/protocol.h"
#include "clients/checkpassword/checkpassword_record.h"

namespace axo::checkpassword {

bool parse_exit_style(const char* value, ExitStyle* style) {
  if (value == nullptr) {
    *style = ExitStyle::kStatus;
    return true;
  }
  if (strcmp(value, "checkpassword") == 0) {
    *style = ExitStyle::kCheckpassword;
    return true;
  }
  return false;
}

int failure_exit(ExitStyle style, int status) {
  if (style == ExitStyle::kStatus) return status & 0xFF;
  // Only a plain "no" is a refusal: every failure to check is temporary, so that the caller asks
  // again later instead of telling the user the password was wrong.
  return status == ERR_PERMANENT ? kExitRefused : kExitTemporary;
}

}  // namespace axo::checkpassword
