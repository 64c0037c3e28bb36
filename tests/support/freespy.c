/* Preloaded by tests: looks into each block before it is released and writes a line to standard
   error when the block still holds the text of $AXO_FREESPY_MARKER, so that a test can show that
   a program's freed memory keeps no password. In a sanitizer build the sanitizer owns free(), so
   the look is taken from its free hook instead of a free() of our own. */
#define _GNU_SOURCE
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void look(const void *p, size_t size) {
  const char *marker = getenv("AXO_FREESPY_MARKER");
  if (p != NULL && marker != NULL && marker[0] != 0 &&
      memmem(p, size, marker, strlen(marker)) != NULL) {
    static const char line[] = "freespy: a freed block holds the marker\n";
    (void)!write(2, line, sizeof line - 1);
  }
}

#if defined(__SANITIZE_ADDRESS__)

/* The sanitizer runtime's allocator interface (its header does not come with every compiler). */
int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void *, size_t),
                                              void (*on_free)(const volatile void *));
size_t __sanitizer_get_allocated_size(const volatile void *p);

static void on_malloc(const volatile void *p, size_t size) {
  (void)p;
  (void)size;
}

/* Called before the block is released, while it may still be read. */
static void on_free(const volatile void *p) {
  if (p != NULL) look((const void *)p, __sanitizer_get_allocated_size(p));
}

__attribute__((constructor)) static void install(void) {
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}

#else

extern void __libc_free(void *p);

__attribute__((visibility("default"))) void free(void *p) {
  if (p != NULL) look(p, malloc_usable_size(p));
  __libc_free(p);
}

#endif
