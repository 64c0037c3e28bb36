/* The floor of a checkpassword login against a long-running module: a minimal C program that reads
   the login from descriptor 3 to its end, sends it over a fresh connection to the local socket
   argv[1], reads the answer to its end and, when one came, runs argv[2...] in its place, as the
   adapter does after a success. Nothing else: no request building, no answer parsing. */
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char **argv) {
  char buf[512];
  ssize_t got = 0, n;
  struct sockaddr_un sa;
  int fd;
  if (argc < 3) return 2;
  while (got < (ssize_t)sizeof buf && (n = read(3, buf + got, sizeof buf - (size_t)got)) > 0)
    got += n;
  close(3);
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  strncpy(sa.sun_path, argv[1], sizeof sa.sun_path - 1);
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) return 111;
  if (write(fd, buf, (size_t)got) != got) return 111;
  shutdown(fd, SHUT_WR);
  got = 0;
  while ((n = read(fd, buf, sizeof buf)) > 0) got += n;
  close(fd);
  if (got < 1) return 111;
  execvp(argv[2], argv + 2);
  return 111;
}
