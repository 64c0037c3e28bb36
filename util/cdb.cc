// Reading cdb files through tinycdb, which maps the whole file: a lookup costs no system call.
// A file replaced by rename keeps its old mapping until the reader is released.
#include <cdb.h>
#include <errno.h>
#include <stdlib.h>

#include "axo/nub.h"

extern "C" {

int nub_cdb_init(nub_cdb* c, int fd) noexcept {
  c->db = nullptr;
  auto* db = static_cast<struct cdb*>(malloc(sizeof(struct cdb)));
  if (db == nullptr) {
    errno = ENOMEM;
    return 0;
  }
  if (cdb_init(db, fd) != 0) {
    const int saved = errno;
    free(db);
    errno = saved != 0 ? saved : EPROTO;
    return 0;
  }
  c->db = db;
  return 1;
}

int nub_cdb_get(nub_cdb* c, const str* key, str* data) noexcept {
  auto* db = static_cast<struct cdb*>(c->db);
  if (db == nullptr) {
    errno = EBADF;
    return -1;
  }
  errno = 0;
  const int r = cdb_find(db, key->s, key->len);
  if (r <= 0) {
    if (r < 0 && errno == 0) errno = EPROTO;
    return r < 0 ? -1 : 0;
  }
  const unsigned len = cdb_datalen(db);
  if (!str_alloc(data, len)) {
    errno = ENOMEM;
    return -1;
  }
  errno = 0;
  if (cdb_read(db, data->s, len, cdb_datapos(db)) != 0) {
    if (errno == 0) errno = EPROTO;
    return -1;
  }
  data->len = len;
  data->s[len] = 0;
  return 1;
}

void nub_cdb_free(nub_cdb* c) noexcept {
  auto* db = static_cast<struct cdb*>(c->db);
  if (db == nullptr) return;
  cdb_free(db);
  free(db);
  c->db = nullptr;
}

}  // extern "C"
