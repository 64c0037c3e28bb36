// Writing cdb files through tinycdb's writer: records are added in order, and finishing writes the
// hash tables and the header. The caller owns the descriptor and decides when the file is durable.
#include <cdb.h>
#include <errno.h>
#include <stdlib.h>

#include "axo/nub.h"

extern "C" {

int nub_cdb_make_start(nub_cdb_make* m, int fd) noexcept {
  m->make = nullptr;
  auto* make = static_cast<struct cdb_make*>(malloc(sizeof(struct cdb_make)));
  if (make == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  if (cdb_make_start(make, fd) != 0) {
    const int saved = errno;
    free(make);
    errno = saved;
    return -1;
  }
  m->make = make;
  return 0;
}

int nub_cdb_make_add(nub_cdb_make* m, const char* key, uint32_t keylen, const char* data,
                     uint32_t datalen) noexcept {
  auto* make = static_cast<struct cdb_make*>(m->make);
  if (make == nullptr) {
    errno = EBADF;
    return -1;
  }
  errno = 0;
  if (cdb_make_add(make, key, keylen, data, datalen) != 0) {
    if (errno == 0) errno = ENOMEM;
    return -1;
  }
  return 0;
}

int nub_cdb_make_finish(nub_cdb_make* m) noexcept {
  auto* make = static_cast<struct cdb_make*>(m->make);
  if (make == nullptr) {
    errno = EBADF;
    return -1;
  }
  errno = 0;
  const int r = cdb_make_finish(make);
  const int saved = errno;
  free(make);
  m->make = nullptr;
  if (r != 0) {
    errno = saved != 0 ? saved : EIO;
    return -1;
  }
  return 0;
}

}  // extern "C"
