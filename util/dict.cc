// Dictionaries: open addressing over a power-of-two table of entry pointers, grown at half full.
// Entries and their keys are malloc'd one by one and freed when the dictionary is emptied.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "axo/nub.h"
#include "util/dict_line.h"

namespace {

uint32_t hash_of(const char* p, uint32_t len) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (uint32_t i = 0; i < len; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 16777619u;
  return h;
}

// The stored hash rules out nearly all other keys before their bytes are read. Length 0 skips
// memcmp, as an empty key may come with a null pointer.
bool same_key(const dict_entry* e, uint32_t hash, const char* p, uint32_t len) {
  return e->hash == hash && e->key.len == len && (len == 0 || memcmp(e->key.s, p, len) == 0);
}

// The slot of the key, or of the empty slot where it would go.
uint32_t slot_of(const dict* d, uint32_t hash, const char* p, uint32_t len) {
  // The mask works because the size is a power of two: with 16 slots, the probe goes from 15 to 0.
  // The size must not be 0, and an empty slot must exist or a search for an absent key would not
  // end; growing at half full keeps one.
  const uint32_t mask = d->size - 1;
  uint32_t i = hash & mask;
  while (d->table[i] != nullptr && !same_key(d->table[i], hash, p, len)) i = (i + 1) & mask;
  return i;
}

[[nodiscard]] bool grow(dict* d) {
  const uint32_t size = d->size == 0 ? 16 : d->size * 2;
  // Doubling 2^31 wraps to 0 in 32 bits.
  if (size == 0) return false;
  auto** table = static_cast<dict_entry**>(calloc(size, sizeof(dict_entry*)));
  if (table == nullptr) return false;
  // Entries are moved by pointer and placed by their stored hash, so dict_entry pointers held by a
  // caller stay valid. The old table is untouched until the new one is complete, and a failed
  // allocation leaves the dictionary as it was.
  dict bigger = {table, size, d->count};
  for (uint32_t i = 0; i < d->size; ++i) {
    dict_entry* e = d->table[i];
    if (e != nullptr) table[slot_of(&bigger, e->hash, e->key.s, e->key.len)] = e;
  }
  free(d->table);
  *d = bigger;
  return true;
}

// Reads the file line by line and hands each entry's key and value to `add`, which returns 1 for
// success, 0 for failure (errno set).
template <typename Add>
int load(const char* path, int mustexist, char sep, Add add) {
  ibuf in;
  // An absent file that need not exist counts as an empty one; other open errors still fail.
  if (!ibuf_open(&in, path, 0)) return errno == ENOENT && !mustexist ? 1 : 0;
  str line = {};
  int ok = 1;
  for (;;) {
    const int r = ibuf_getstr(&in, &line, '\n');
    if (r <= 0) {
      if (r < 0) ok = 0;
      break;
    }
    std::string_view text(line.s, line.len);
    if (text.back() == '\n') text.remove_suffix(1);
    std::string_view key, value;
    const auto kind = axo::util::dict_parse_line(text, sep, &key, &value);
    if (kind == axo::util::DictLine::kSkip) continue;
    if (kind == axo::util::DictLine::kMalformed) {
      errno = EINVAL;
      ok = 0;
      break;
    }
    if (!add(key, value)) {
      ok = 0;
      break;
    }
  }
  // The clean-up may change errno, which has to tell the caller why loading failed.
  const int saved = errno;
  str_free(&line);
  iobuf_close(&in);
  errno = saved;
  return ok;
}

[[nodiscard]] bool make_str(str* s, std::string_view text, dict_transform xform) {
  if (!str_copyb(s, text.data(), static_cast<uint32_t>(text.size()))) {
    errno = ENOMEM;
    return false;
  }
  // Cleared so that a transform which fails without setting errno is reported as EINVAL, not with
  // a stale code.
  errno = 0;
  if (xform != nullptr && !xform(s)) {
    if (errno == 0) errno = EINVAL;
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

// Returns 1 when added, 2 when the key is already there, 0 when memory runs out. Only with 1 does
// the dictionary take `data`; otherwise the old entry stays and the caller keeps `data`.
int dict_add(dict* d, const str* key, void* data) noexcept {
  const uint32_t hash = hash_of(key->s, key->len);
  if (d->size != 0 && d->table[slot_of(d, hash, key->s, key->len)] != nullptr) return 2;
  // 16 slots take 8 entries; the ninth gives 18 > 16 and doubles the table.
  if ((d->count + 1) * 2 > d->size && !grow(d)) return 0;
  auto* e = static_cast<dict_entry*>(malloc(sizeof(dict_entry)));
  if (e == nullptr) return 0;
  *e = dict_entry{{}, data, hash};
  // An empty key may copy as a null pointer; the extra allocation gives each stored key a real
  // one.
  if (!str_copy(&e->key, key) || (e->key.s == nullptr && !str_alloc(&e->key, 0))) {
    free(e);
    return 0;
  }
  // Looked up again, since growing may have changed the key's slot.
  d->table[slot_of(d, hash, key->s, key->len)] = e;
  ++d->count;
  return 1;
}

dict_entry* dict_get(const dict* d, const str* key) noexcept {
  if (d->size == 0) return nullptr;
  return d->table[slot_of(d, hash_of(key->s, key->len), key->s, key->len)];
}

// `release` is called for each entry, also when its data is null. The dictionary ends empty and
// can be filled again.
void dict_free(dict* d, dict_release release) noexcept {
  for (uint32_t i = 0; i < d->size; ++i) {
    dict_entry* e = d->table[i];
    if (e == nullptr) continue;
    if (release != nullptr) release(e->data);
    str_free(&e->key);
    free(e);
  }
  free(d->table);
  *d = dict{nullptr, 0, 0};
}

void dict_str_free(void* data) noexcept {
  auto* s = static_cast<str*>(data);
  if (s == nullptr) return;
  str_free(s);
  free(s);
}

// A failure midway leaves the entries read so far in `d`, for the caller to free. A repeated line
// is no error.
int dict_load_list(dict* d, const char* path, int mustexist, dict_transform keyxform) noexcept {
  str key = {};
  const int ok = load(path, mustexist, 0, [&](std::string_view k, std::string_view) {
    if (!make_str(&key, k, keyxform)) return 0;
    if (dict_add(d, &key, nullptr) == 0) {
      errno = ENOMEM;
      return 0;
    }
    return 1;
  });
  const int saved = errno;
  str_free(&key);
  errno = saved;
  return ok;
}

int dict_load_map(dict* d, const char* path, int mustexist, char sep, dict_transform keyxform,
                  dict_transform valxform) noexcept {
  str key = {};
  const int ok = load(path, mustexist, sep, [&](std::string_view k, std::string_view v) {
    if (!make_str(&key, k, keyxform)) return 0;
    auto* value = static_cast<str*>(calloc(1, sizeof(str)));
    if (value == nullptr) {
      errno = ENOMEM;
      return 0;
    }
    int added = 0;
    if (make_str(value, v, valxform)) {
      // The first line with a key wins; a later one has its value freed below and loading goes on.
      added = dict_add(d, &key, value);
      if (added == 0) errno = ENOMEM;
    }
    if (added != 1) dict_str_free(value);  // a failure, or a key already there
    return added != 0 ? 1 : 0;
  });
  const int saved = errno;
  str_free(&key);
  errno = saved;
  return ok;
}

}  // extern "C"
