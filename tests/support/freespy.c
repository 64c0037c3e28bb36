/* Preloaded by tests: a free() that looks into each block before it is released and writes a line
   to standard error when the block still holds the text of $AXO_FREESPY_MARKER, so that a test
   can show that a program's freed memory keeps no password. */
#define _GNU_SOURCE
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void __libc_free(void *p);

__attribute__((visibility("default"))) void free(void *p) {
  const char *marker = getenv("AXO_FREESPY_MARKER");
  if (p != NULL && marker != NULL && marker[0] != 0 &&
      memmem(p, malloc_usable_size(p), marker, strlen(marker)) != NULL) {
    static const char line[] = "freespy: a freed block holds the marker\n";
    (void)!write(2, line, sizeof line - 1);
  }
  __libc_free(p);
}
