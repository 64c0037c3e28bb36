/* Prints one message through libnub as argv[1] asks, after buffered standard output. */
#include <errno.h>
#include <string.h>

#include "axo/nub.h"

const char program[] = "nub-msg";
/* Zero at start, so only the "pid" mode below runs with it set. */
int msg_show_pid;

int main(int argc, char **argv) {
  obuf_puts(&outbuf, "out before\n");
  if (argc < 2) return 2;
  if (strcmp(argv[1], "error") == 0) {
    /* Set right before the call, since an earlier library call may have left another value in
       errno. */
    errno = ENOENT;
    msg_error("unable to open ", "/x", 0, 0, 0, 0, 1);
  } else if (strcmp(argv[1], "common") == 0) {
    msg_common("Authentication failed, error #", "100", 0, 0, 0, 0, 0);
  } else if (strcmp(argv[1], "die") == 0) {
    msg_die(111, "usage: ", program, " -local /PATH/TO/SOCKET", 0, 0, 0, 0);
  } else if (strcmp(argv[1], "die-newline") == 0) {
    msg_die(1, "Incorrect usage.", "\nusage: x\n", 0, 0, 0, 0, 0);
  } else if (strcmp(argv[1], "pid") == 0) {
    msg_show_pid = 1;
    msg_error("text", 0, 0, 0, 0, 0, 0);
  }
  /* An argument that matches no mode also gets here, and then only the buffered line is printed. */
  obuf_flush(&outbuf);
  return 0;
}
