// The users database's record, decoded from its bytes alone.
#ifndef AXO_QMAIL_QMAIL_USERS_RECORD_H
#define AXO_QMAIL_QMAIL_USERS_RECORD_H

#include <string_view>

namespace axo::qmail {

struct UserRecord {
  std::string_view user;
  unsigned long uid = 0;
  unsigned long gid = 0;
  std::string_view homedir;
  char dash = 0;
  std::string_view ext;
};

// Decodes user, uid, gid, homedir and dash, each ended by a NUL, then ext, the remaining bytes.
// The ids are decimal digits only (at least one; no sign, no blanks) and fit a system id; the dash
// is empty or one byte; ext may end in one NUL, which is not part of it, and holds no other.
// False for anything else. The views point into `record`.
bool decode_user_record(std::string_view record, UserRecord* out);

}  // namespace axo::qmail

#endif
