// Reading cdb files with pread, never through a mapping: the owner of a database may rewrite it
// while it is read, and a lookup then sees a short read (an error) instead of a signal from a
// page that vanished. Each lookup reads the header entry, the slots it probes and the records
// whose hash matches; nothing is cached, so a descriptor kept open reads what the file holds now.
// A reader started by nub_cdb_load reads the same way from its own copy of the file instead.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "axo/nub.h"

namespace {

constexpr uint32_t kHeaderSize = 2048;
constexpr uint32_t kSlotBatch = 32;   // slots read at once while probing
constexpr uint32_t kKeyChunk = 256;   // bytes of a stored key compared at once
constexpr uint32_t kSmallRecord = 1 << 16;  // data lengths read without checking the file size

struct Reader {
  int fd;
  char* copy;     // the whole file, read at the start (nub_cdb_load), or null
  uint64_t size;  // of the copy
};

// Files larger than this are read where they lie even when a copy is asked for.
constexpr uint64_t kMaxCopy = uint64_t{256} << 20;

uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint32_t cdb_hash(const char* key, uint32_t len) {
  uint32_t h = 5381;
  for (uint32_t i = 0; i < len; ++i) h = ((h << 5) + h) ^ static_cast<unsigned char>(key[i]);
  return h;
}

// Exactly `len` bytes at `pos`. A file that ends before them was cut or is damaged: EPROTO.
[[nodiscard]] bool read_at(const Reader& r, void* buf, size_t len, uint64_t pos) {
  if (r.copy != nullptr) {
    if (pos > r.size || len > r.size - pos) {
      errno = EPROTO;
      return false;
    }
    memcpy(buf, r.copy + pos, len);
    return true;
  }
  const int fd = r.fd;
  auto* p = static_cast<char*>(buf);
  while (len != 0) {
    const ssize_t n = pread(fd, p, len, static_cast<off_t>(pos));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EPROTO;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
    pos += static_cast<uint64_t>(n);
  }
  return true;
}

// Whether the record at `pos` holds `key`: 1 it does (*datalen, *datapos set), 0 it does not,
// -1 on a read error.
[[nodiscard]] int record_holds(const Reader& fd, uint64_t pos, const str* key, uint32_t* datalen,
                               uint64_t* datapos) {
  unsigned char lengths[8];
  if (!read_at(fd, lengths, sizeof lengths, pos)) return -1;
  if (le32(lengths) != key->len) return 0;
  uint64_t at = pos + sizeof lengths;
  char stored[kKeyChunk];
  for (uint32_t done = 0; done < key->len;) {
    const uint32_t n = key->len - done < kKeyChunk ? key->len - done : kKeyChunk;
    if (!read_at(fd, stored, n, at)) return -1;
    if (memcmp(stored, key->s + done, n) != 0) return 0;
    done += n;
    at += n;
  }
  *datalen = le32(lengths + 4);
  *datapos = at;
  return 1;
}

// The file's current size, which bounds every table and every record read from it.
[[nodiscard]] bool file_size(int fd, uint64_t* size) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

// Finds `key`: 1 with *datalen and *datapos, 0 absent, -1 with errno set.
[[nodiscard]] int find(const Reader& fd, const str* key, uint32_t* datalen, uint64_t* datapos) {
  const uint32_t h = cdb_hash(key->s, key->len);
  unsigned char entry[8];
  if (!read_at(fd, entry, sizeof entry, (h & 255) * 8u)) return -1;
  const uint64_t table = le32(entry);
  const uint32_t slots = le32(entry + 4);
  if (slots == 0) return 0;
  if (table < kHeaderSize) {
    errno = EPROTO;
    return -1;
  }
  unsigned char batch[kSlotBatch * 8];
  uint32_t slot = (h >> 8) % slots;
  // Every slot at most once: a damaged table without an empty slot ends the search too. Slots
  // past the end of the file end it with a short read, so the work is bounded by the file.
  for (uint32_t seen = 0; seen < slots;) {
    uint32_t n = slots - slot;  // up to the table's end; the probe then wraps to its start
    if (n > slots - seen) n = slots - seen;
    if (n > kSlotBatch) n = kSlotBatch;
    if (!read_at(fd, batch, n * 8u, table + uint64_t{slot} * 8)) return -1;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t slot_hash = le32(batch + i * 8);
      const uint32_t pos = le32(batch + i * 8 + 4);
      if (pos == 0) return 0;
      if (slot_hash != h) continue;
      if (pos < kHeaderSize || pos >= table) {
        errno = EPROTO;
        return -1;
      }
      const int r = record_holds(fd, pos, key, datalen, datapos);
      if (r != 0) return r;
    }
    seen += n;
    slot = (slot + n) % slots;
  }
  return 0;
}

}  // namespace

extern "C" {

// Starts a reader; with `copy`, on a copy of the whole file when it is not too large.
static int start(nub_cdb* c, int fd, bool copy) noexcept {
  c->db = nullptr;
  uint64_t size = 0;
  if (!file_size(fd, &size)) return 0;
  if (size < kHeaderSize) {
    errno = EPROTO;
    return 0;
  }
  auto* reader = static_cast<Reader*>(malloc(sizeof(Reader)));
  if (reader == nullptr) {
    errno = ENOMEM;
    return 0;
  }
  *reader = {fd, nullptr, 0};
  if (copy && size <= kMaxCopy) {
    reader->copy = static_cast<char*>(malloc(size));
    // A file cut while it is copied is as damaged as one cut under a lookup.
    if (reader->copy == nullptr || !read_at(Reader{fd, nullptr, 0}, reader->copy, size, 0)) {
      if (reader->copy == nullptr) errno = ENOMEM;
      free(reader->copy);
      free(reader);
      return 0;
    }
    reader->size = size;
  }
  c->db = reader;
  return 1;
}

int nub_cdb_init(nub_cdb* c, int fd) noexcept { return start(c, fd, false); }

int nub_cdb_load(nub_cdb* c, int fd) noexcept { return start(c, fd, true); }

int nub_cdb_get(nub_cdb* c, const str* key, str* data) noexcept {
  const auto* reader = static_cast<const Reader*>(c->db);
  if (reader == nullptr) {
    errno = EBADF;
    return -1;
  }
  uint32_t datalen = 0;
  uint64_t datapos = 0;
  const int r = find(*reader, key, &datalen, &datapos);
  if (r <= 0) return r;
  // A length that runs past the file is damage; it must not decide what is allocated. A short
  // record needs no look at the file's size: the read itself comes up short.
  if (datalen > kSmallRecord) {
    uint64_t size = reader->size;
    if (reader->copy == nullptr && !file_size(reader->fd, &size)) return -1;
    if (datapos + datalen > size) {
      errno = EPROTO;
      return -1;
    }
  }
  if (!str_alloc(data, datalen)) {
    errno = ENOMEM;
    return -1;
  }
  if (!read_at(*reader, data->s, datalen, datapos)) return -1;
  data->len = datalen;
  data->s[datalen] = 0;
  return 1;
}

void nub_cdb_free(nub_cdb* c) noexcept {
  auto* reader = static_cast<Reader*>(c->db);
  if (reader != nullptr) free(reader->copy);
  free(reader);
  c->db = nullptr;
}

}  // extern "C"
