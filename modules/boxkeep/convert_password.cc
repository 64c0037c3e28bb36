// The password conversion: one pass over the records of the old database, one cdb writer for the
// new one. Plain-text passwords pass through the record buffers; they are wiped before release.
#include "modules/boxkeep/convert_password.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "axo/protocol.h"
#include "modules/boxkeep/virtual_user.h"

namespace axo::boxkeep {

void (*convert_before_replace)(const char*) = nullptr;

namespace {

constexpr uint32_t kHeaderSize = 2048;
constexpr uint32_t kBufferSize = 1 << 16;

uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void wipe(str* s) {
  if (s->s != nullptr) explicit_bzero(s->s, s->size);
}

void wipe_free(str* s) {
  wipe(s);
  str_free(s);
}

// The record `data` of user `name` with its password replaced by "$0$" + password.
[[nodiscard]] bool convert_record(const str* name, const str* password, str* data) {
  virtual_user user = {};
  bool ok = virtual_user_decode(&user, name, data) && str_copys(&user.password, "$0$") &&
            str_catb(&user.password, password->s, password->len) &&
            virtual_user_encode(&user, data);
  wipe(&user.password);
  virtual_user_free(&user);
  return ok;
}

// The same file, unchanged since `before` was taken.
[[nodiscard]] bool same_file(const struct stat& before, const struct stat& now) {
  return before.st_dev == now.st_dev && before.st_ino == now.st_ino &&
         before.st_size == now.st_size && before.st_mtim.tv_sec == now.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == now.st_mtim.tv_nsec;
}

// Copies every record of `in` (positioned after the header) up to `end` into the writer.
// True when all were copied and the reading stopped exactly at `end`.
[[nodiscard]] bool copy_records(ibuf* in, uint32_t end, nub_cdb_make* out, const str* name,
                                const str* password) {
  str key = {};
  str data = {};
  bool ok = true;
  while (ok && ibuf_tell(in) < end) {
    unsigned char lengths[8];
    if (ibuf_read(in, reinterpret_cast<char*>(lengths), sizeof lengths) != 1) {
      ok = false;
      break;
    }
    const uint32_t keylen = le32(lengths);
    const uint32_t datalen = le32(lengths + 4);
    // Lengths that run past the records are damage; they must not decide what is allocated.
    const uint64_t next = ibuf_tell(in) + static_cast<uint64_t>(keylen) + datalen;
    ok = next <= end && str_alloc(&key, keylen) && str_alloc(&data, datalen) &&
         ibuf_read(in, key.s, keylen) == 1 && ibuf_read(in, data.s, datalen) == 1;
    if (!ok) break;
    key.len = keylen;
    key.s[keylen] = 0;
    data.len = datalen;
    data.s[datalen] = 0;
    if (str_diff(&key, name) == 0) ok = convert_record(name, password, &data);
    ok = ok && nub_cdb_make_add(out, key.s, key.len, data.s, data.len) == 0;
  }
  ok = ok && ibuf_tell(in) == end;
  str_free(&key);
  wipe_free(&data);
  return ok;
}

}  // namespace

int convert_database(const char* database, const str* name, const str* password) noexcept {
  // A password that holds a NUL byte has no plain form that reads back whole.
  if (password->len != 0 && memchr(password->s, 0, password->len) != nullptr) return 0;
  str temp = {};
  const int fd = path_mktemp(database, &temp);
  if (fd < 0) {
    str_free(&temp);
    return 0;
  }
  auto discard = [&](int status) {
    close(fd);
    unlink(temp.s);
    str_free(&temp);
    return status;
  };
  nub_cdb_make out;
  if (nub_cdb_make_start(&out, fd) != 0) return discard(ERR_IO | ERR_FATAL);

  bool complete = false;
  struct stat before = {};
  ibuf in;
  if (ibuf_open(&in, database, kBufferSize)) {
    unsigned char header[kHeaderSize];
    complete = fstat(in.fd, &before) == 0 && fchmod(fd, before.st_mode & 07777) == 0 &&
               fchown(fd, before.st_uid, before.st_gid) == 0 &&
               ibuf_read(&in, reinterpret_cast<char*>(header), kHeaderSize) == 1 &&
               copy_records(&in, le32(header), &out, name, password);
    iobuf_close(&in);
  }
  if (nub_cdb_make_finish(&out) != 0) return discard(ERR_FATAL);
  // On disk before it is put in place, so that a crash cannot leave a short database behind.
  complete = complete && fsync(fd) == 0;
  if (complete && convert_before_replace != nullptr) convert_before_replace(database);
  // Someone else's change to the database since it was opened wins over this copy.
  struct stat now;
  complete = complete && stat(database, &now) == 0 && same_file(before, now);
  if (complete && rename(temp.s, database) == 0) {
    close(fd);
    str_free(&temp);
    return 0;
  }
  return discard(0);
}

}  // namespace axo::boxkeep
