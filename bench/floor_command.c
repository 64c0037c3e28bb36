/* The floor of a command-mode exchange: a minimal C program that reads the request to its end and
   writes a response of FLOOR_SIZE bytes, as a module would, and does nothing else. */
#include <stdlib.h>
#include <unistd.h>

int main(void) {
  char buf[512];
  unsigned size = 0;
  const char *s = getenv("FLOOR_SIZE");
  if (s != NULL) size = (unsigned)atoi(s);
  if (size > sizeof buf) size = sizeof buf;
  while (read(0, buf, sizeof buf) > 0) {
  }
  for (unsigned i = 0; i < size; ++i) buf[i] = 0;
  return write(1, buf, size) == (long)size ? 0 : 1;
}
