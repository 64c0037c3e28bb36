// libFuzzer target: any bytes as a virtual-user record. A record that decodes and encodes must
// decode again to the same entry and encode to the same bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "modules/boxkeep/virtual_user.h"

namespace {

bool same(const str& a, const str& b) {
  return a.len == b.len && (a.len == 0 || memcmp(a.s, b.s, a.len) == 0);
}

virtual_user first, second;
str name, data, encoded, again;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size > 0xffff) return 0;
  if (!str_copys(&name, "user") ||
      !str_copyb(&data, reinterpret_cast<const char*>(bytes), static_cast<uint32_t>(size)))
    abort();
  if (!virtual_user_decode(&first, &name, &data)) return 0;
  if (first.has_mailbox != (first.mailbox.len != 0)) abort();
  if (!virtual_user_encode(&first, &encoded)) return 0;
  if (!virtual_user_decode(&second, &name, &encoded)) abort();
  if (!same(first.password, second.password) || !same(first.mailbox, second.mailbox) ||
      !same(first.forwards, second.forwards) || !same(first.info, second.info) ||
      first.number_1 != second.number_1 || first.number_6 != second.number_6 ||
      first.has_mailbox != second.has_mailbox || (first.enabled != 0) != (second.enabled != 0))
    abort();
  if (!virtual_user_encode(&second, &again) || !same(encoded, again)) abort();
  return 0;
}
