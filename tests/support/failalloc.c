/* Preloaded by tests: malloc and realloc fail for requests of at least $AXO_FAILALLOC_MIN
   bytes, so that a program's out-of-memory paths can be reached from outside. */
#include <errno.h>
#include <stdlib.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_realloc(void *p, size_t size);

static int refused(size_t size) {
  const char *min = getenv("AXO_FAILALLOC_MIN");
  return min != NULL && size >= strtoul(min, NULL, 10);
}

__attribute__((visibility("default"))) void *malloc(size_t size) {
  if (refused(size)) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(size);
}

__attribute__((visibility("default"))) void *realloc(void *p, size_t size) {
  if (refused(size)) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_realloc(p, size);
}
