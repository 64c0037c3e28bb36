// Joining paths as text, without looking at the file system.
#include <string.h>

#include <string_view>

#include "axo/nub.h"

namespace {

// Drops the last component, keeping a leading '/'.
void drop_last(str* s) {
  // Traced on "/a/b/": n goes from 5 to 4 (slash), 3 (the b), then 2, leaving "/a". The n > 1
  // tests keep a lone "/".
  uint32_t n = s->len;
  while (n > 1 && s->s[n - 1] == '/') --n;
  while (n > 0 && s->s[n - 1] != '/') --n;
  while (n > 1 && s->s[n - 1] == '/') --n;
  str_truncate(s, n);
}

}  // namespace

extern "C" {

int path_merge(str* base, const char* path) noexcept {
  str out = {};
  const bool absolute = path[0] == '/';
  // The result is built apart from base, so a failure leaves base as it was. An absolute path
  // starts from "/" and ignores base.
  if (!str_copyb(&out, absolute ? "/" : base->s, absolute ? 1 : base->len)) return 0;
  std::string_view rest(path);
  bool trailing = false;
  while (!rest.empty()) {
    const size_t end = rest.find('/');
    const std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (part.empty() || part == ".") {
      trailing = end != std::string_view::npos || part == ".";
      continue;
    }
    trailing = end != std::string_view::npos;
    if (part == "..") {
      drop_last(&out);
      continue;
    }
    if (out.len != 0 && out.s[out.len - 1] != '/' && !str_catc(&out, '/')) goto fail;
    if (!str_catb(&out, part.data(), static_cast<uint32_t>(part.size()))) goto fail;
  }
  // With base "/a/b", the path "../c/" gives "/a", then "/a/c", then "/a/c/" here; a result of "/"
  // is not doubled.
  if (trailing && out.len != 0 && out.s[out.len - 1] != '/' && !str_catc(&out, '/')) goto fail;
  str_free(base);
  *base = out;
  return 1;
fail:
  str_free(&out);
  return 0;
}

}  // extern "C"
