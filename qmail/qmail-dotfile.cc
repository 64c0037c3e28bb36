// Whether a user has a .qmail file for an address's extension: the file named after the
// extension, then the -default files from the longest to the shortest, as qmail delivers. Keeps
// no state.
#include <ctype.h>
#include <errno.h>
#include <sys/stat.h>

#include "axo/qmail.h"

namespace {

[[nodiscard]] int nomem() {
  errno = ENOMEM;
  return -1;
}

}  // namespace

extern "C" {

int qmail_dotfile_exists(const qmail_user_entry* entry, const char* extension, str* path) noexcept {
  if (entry->dash == 0) return extension == nullptr || extension[0] == 0 ? 1 : 0;
  if (!str_copy(path, &entry->homedir) || !str_cats(path, "/.qmail")) return nomem();
  const uint32_t base = path->len;
  if (!str_catc(path, entry->dash) || !str_cat(path, &entry->ext)) return nomem();
  // Dots become colons, so that no name built from an address has a ".." component.
  for (const char* p = extension; p != nullptr && *p != 0; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    char out = *p;
    if (c < 0x80 && isupper(c)) out = static_cast<char>(tolower(c));
    if (out == '.') out = ':';
    if (!str_catc(path, out)) return nomem();
  }
  uint32_t limit = path->len;  // the next '-' is looked for before this index
  for (;;) {
    struct stat st;
    if (stat(path->s, &st) == 0) return 1;
    // A '/' in the extension after the name of a file (ENOTDIR) names no file either: a sender
    // could otherwise cause failures at will and probe for the user's files.
    if (errno != ENOENT && errno != ENOTDIR) return -1;
    if (limit == 0) return 0;
    const int64_t dash = str_findprev(path, '-', limit - 1);
    if (dash < 0 || static_cast<uint32_t>(dash) < base) return 0;
    limit = static_cast<uint32_t>(dash);
    str_truncate(path, limit + 1);
    if (!str_cats(path, "default")) return nomem();
  }
}

}  // extern "C"
