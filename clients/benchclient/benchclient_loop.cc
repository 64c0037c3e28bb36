// The benchmark clients' loop: nothing happens between two authentications but the call, so that
// the time measured from outside is the library's, the transport's and the module's.
#include "clients/benchclient/benchclient_loop.h"

#include "axo/nub.h"
#include "clients/client_report.h"

namespace axo::benchclient {

uint64_t parse_count(const char* text) {
  // Digits alone: a sign or blanks that a looser reading would pass ("-1" as the largest number)
  // are refused with the rest.
  uint64_t count = 0;
  const char* end = strtou(text, &count);
  if (end == text || *end != 0 || count == 0)
    msg_die(1, "Invalid number for count: ", text, nullptr, nullptr, nullptr, nullptr, 0);
  return count;
}

void repeat(uint64_t count, int (*authenticate)(char** argv), char** argv) {
  for (uint64_t i = 0; i < count; ++i) {
    const int status = authenticate(argv);
    if (status == 0) continue;
    axo::clients::report_failure(status, true);
  }
}

}  // namespace axo::benchclient
