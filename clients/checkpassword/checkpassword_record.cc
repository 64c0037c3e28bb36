// Reads the checkpassword record from its descriptor into a static buffer of 513 bytes: one byte
// more than the largest record accepted, so that a longer one shows itself.
#include "clients/checkpassword/checkpassword_record.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace axo::checkpassword {

namespace {

constexpr size_t kRecordMax = 512;
char buffer[kRecordMax + 1];

}  // namespace

int split_record(std::span<char> bytes, Record* record) {
  char* const end = bytes.data() + bytes.size();
  char* const user_end = static_cast<char*>(memchr(bytes.data(), 0, bytes.size()));
  if (user_end == nullptr) return kExitBadInput;
  char* const password = user_end + 1;
  if (memchr(password, 0, static_cast<size_t>(end - password)) == nullptr) return kExitBadInput;
  record->user = bytes.data();
  record->password = password;
  return 0;
}

int read_record(int fd, Record* record) {
  size_t got = 0;
  for (;;) {
    const ssize_t n = read(fd, buffer + got, sizeof buffer - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return kExitTemporary;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got > kRecordMax) {
      close(fd);
      return kExitBadInput;
    }
  }
  close(fd);
  return split_record(std::span<char>(buffer, got), record);
}

void wipe_record() { explicit_bzero(buffer, sizeof buffer); }

}  // namespace axo::checkpassword
