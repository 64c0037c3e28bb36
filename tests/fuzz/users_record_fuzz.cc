// libFuzzer target: any bytes as a users-database record. A record that decodes must have fields
// that lie inside it and hold what the format allows.
#include <stdint.h>
#include <stdlib.h>

#include <string_view>

#include "qmail/qmail-users-record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view record(reinterpret_cast<const char*>(data), size);
  axo::qmail::UserRecord r;
  if (!axo::qmail::decode_user_record(record, &r)) return 0;
  for (std::string_view field : {r.user, r.homedir, r.ext}) {
    if (field.data() < record.data() || field.data() + field.size() > record.data() + size) abort();
    if (field.find('\0') != std::string_view::npos) abort();
  }
  if (r.uid > 0xFFFFFFFEu || r.gid > 0xFFFFFFFEu) abort();
  return 0;
}
