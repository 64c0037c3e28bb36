// The checkpassword record on descriptor 3: user name, NUL, password, NUL, and whatever the
// server adds after them (a time stamp), which is ignored. Kept in one static buffer.
#ifndef AXO_CLIENTS_CHECKPASSWORD_CHECKPASSWORD_RECORD_H
#define AXO_CLIENTS_CHECKPASSWORD_CHECKPASSWORD_RECORD_H

#include <span>

namespace axo::checkpassword {

// Exit statuses of the checkpassword interface.
constexpr int kExitTemporary = 111;  // could not tell: usage, reading, switching, executing
constexpr int kExitBadInput = 2;     // the record is too long or not terminated
constexpr int kExitRefused = 1;      // wrong password or unknown account, when asked for

struct Record {
  char* user;      // NUL-terminated, in the static buffer
  char* password;  // NUL-terminated, in the static buffer
};

// Finds the two fields in `bytes`, which the record points into. 0, or kExitBadInput when the
// user name or the password lacks its NUL.
[[nodiscard]] int split_record(std::span<char> bytes, Record* record);

// Reads `fd` to its end into the buffer and closes it, then splits what came. Returns 0 with
// `record` set, kExitTemporary when reading fails, or kExitBadInput when more than 512 bytes
// arrive or a field lacks its NUL.
[[nodiscard]] int read_record(int fd, Record* record);

// Overwrites everything the record held, the password included.
void wipe_record();

}  // namespace axo::checkpassword

#endif
