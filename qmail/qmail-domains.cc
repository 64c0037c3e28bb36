// The domains delivered here: control/locals (local domains) and control/virtualdomains (a
// domain, or a dotted suffix, mapped to a local-part prefix), held as dictionaries and reloaded
// when a file's modification time, inode or size changes. One set of state per process.
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "axo/qmail.h"

namespace {

// What is compared of a file's status; all zero stands for an absent file. `failed`: the load of
// this version of the file failed.
struct Seen {
  time_t mtime = 0;
  ino_t ino = 0;
  off_t size = 0;
  bool failed = false;
};

bool assume_local;
str locals_path;
Seen locals_seen;
dict locals;
str vdomains_path;
Seen vdomains_seen;
dict vdomains;

int map_lower(str* s) {
  str_lower(s);
  return 1;
}

int load_locals(dict* d, const char* path) { return dict_load_list(d, path, 0, map_lower); }
int load_vdomains(dict* d, const char* path) {
  return dict_load_map(d, path, 0, ':', map_lower, nullptr);
}

// Brings the dictionary up to date with its file. A load that fails is not retried until the file
// changes again, and until then every reload reports it: the dictionary holds only part of the
// file, and a lookup must not answer from it. Nonzero on success.
[[nodiscard]] int load_dict(const str* path, Seen* seen, dict* d, dict_release release,
                            int (*loader)(dict*, const char*)) {
  struct stat st;
  if (stat(path->s, &st) != 0) {
    if (errno != ENOENT) return 0;
    *seen = Seen{};
    dict_free(d, release);
    return 1;
  }
  if (st.st_mtime == seen->mtime && st.st_ino == seen->ino && st.st_size == seen->size) {
    if (seen->failed) errno = EINVAL;
    return !seen->failed;
  }
  *seen = Seen{st.st_mtime, st.st_ino, st.st_size, true};
  dict_free(d, release);
  seen->failed = !loader(d, path->s);
  return !seen->failed;
}

[[nodiscard]] bool in(const dict& d, const str* key) { return dict_get(&d, key) != nullptr; }

}  // namespace

extern "C" {

int qmail_domains_init(void) noexcept {
  assume_local = getenv("AXO_QMAIL_ASSUME_LOCAL") != nullptr;
  if (!str_copy2s(&vdomains_path, qmail_root, "/control/virtualdomains") ||
      !str_copy2s(&locals_path, qmail_root, "/control/locals")) {
    errno = ENOMEM;
    return -1;
  }
  return qmail_domains_reinit();
}

int qmail_domains_reinit(void) noexcept {
  if (!load_dict(&locals_path, &locals_seen, &locals, nullptr, load_locals)) return -1;
  if (!load_dict(&vdomains_path, &vdomains_seen, &vdomains, dict_str_free, load_vdomains))
    return -1;
  return 0;
}

int qmail_domains_lookup(const str* domain, str* work, str* prefix) noexcept {
  if (!str_copy(work, domain)) return -1;
  str_lower(work);
  if (in(locals, work)) return str_copys(prefix, "") ? 1 : -1;
  for (;;) {
    if (const dict_entry* e = dict_get(&vdomains, work); e != nullptr)
      return str_copy(prefix, static_cast<const str*>(e->data)) ? 1 : -1;
    const int64_t dot = str_findnext(work, '.', 1);
    if (dot < 0) break;
    str_lcut(work, static_cast<uint32_t>(dot));
  }
  if (!assume_local) return 0;
  if (!str_copys(prefix, "") || !str_copy(work, domain)) return -1;
  str_lower(work);
  return 1;
}

}  // extern "C"
