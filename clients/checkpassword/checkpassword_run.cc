// The checkpassword adapter's course, shared by both protocol versions: every failure is an exit
// status without a message, except a wrong command line or setting. Works on the fact variables of
// whichever client library the program links.
#include "clients/checkpassword/checkpassword_run.h"

#include <stdlib.h>
#include <unistd.h>

#include "axo/client_common.h"
#include "clients/checkpassword/checkpassword_exit.h"
#include "clients/checkpassword/checkpassword_record.h"
#include "util/nodump.h"
#include "util/ucspi_getenv.h"

namespace axo::checkpassword {

namespace {

constexpr int kRecordFd = 3;

[[noreturn]] void usage() {
  msg_die(kExitTemporary, "usage: ", program, " axomodule program [args ...]", nullptr, nullptr,
          nullptr, 0);
}

}  // namespace

int run(int argc, char** argv, Authenticate authenticate) {
  if (argc < 3) usage();
  ExitStyle style;
  if (!parse_exit_style(getenv("AXO_CHECKPASSWORD_EXIT"), &style)) usage();
  // The adapter's own setting: neither the module nor PROG has any business with it.
  unsetenv("AXO_CHECKPASSWORD_EXIT");

  // The password is in memory from here on. PROG gets the caller's core limit back.
  const struct rlimit core = axo::util::forbid_dumps(axo::util::CoreLimit::kForNow);

  Record record;
  const int input = read_record(kRecordFd, &record);
  if (input != 0) return input;

  // A user name that carries its own domain overrides the server's host name.
  const int status = authenticate(argv[1], record.user, ucspi_getenv("LOCALHOST"), record.password);
  wipe_record();
  if (status != 0) return failure_exit(style, status);

  if (!axo_client_setugid() || !axo_client_setenv()) return kExitTemporary;
  // The server's lookup secret is no business of a program that runs as the user.
  unsetenv("AXO_LOOKUP_SECRET");
  (void)setrlimit(RLIMIT_CORE, &core);
  execvp(argv[2], argv + 2);
  return kExitTemporary;
}

}  // namespace axo::checkpassword
