/* Preloaded by tests: in the program named by $AXO_FREECHECK_PROGRAM, every block given back to
   free() or moved by realloc() is searched for the text $AXO_FREECHECK_MARK; each find appends one
   line to the file $AXO_FREECHECK_LOG. Shows that a secret was released without being wiped. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void __libc_free(void *p);
extern void *__libc_malloc(size_t size);

static int active(void) {
  const char *name = getenv("AXO_FREECHECK_PROGRAM");
  return name != NULL && strcmp(name, program_invocation_short_name) == 0;
}

static void inspect(void *p) {
  const char *mark = getenv("AXO_FREECHECK_MARK");
  const char *log = getenv("AXO_FREECHECK_LOG");
  if (p == NULL || mark == NULL || log == NULL || !active()) return;
  if (memmem(p, malloc_usable_size(p), mark, strlen(mark)) == NULL) return;
  const int saved = errno;
  const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    if (write(fd, "found\n", 6) != 6) {
    }
    close(fd);
  }
  errno = saved;
}

__attribute__((visibility("default"))) void free(void *p) {
  inspect(p);
  __libc_free(p);
}

/* A move leaves the old block behind as free memory: it is inspected first. */
__attribute__((visibility("default"))) void *realloc(void *p, size_t size) {
  if (p == NULL) return __libc_malloc(size);
  if (size == 0) {
    free(p);
    return NULL;
  }
  const size_t old = malloc_usable_size(p);
  if (size <= old) return p;
  void *q = __libc_malloc(size);
  if (q == NULL) return NULL;
  memcpy(q, p, old);
  free(p);
  return q;
}
