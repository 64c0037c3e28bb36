// The users database's record format: five NUL-terminated fields, then ext.
#include "qmail/qmail-users-record.h"

#include <stdint.h>

#include "axo/nub.h"

namespace axo::qmail {

namespace {

// The text up to the next NUL, which must be there; `rest` moves past it.
bool field(std::string_view* rest, std::string_view* value) {
  const size_t nul = rest->find('\0');
  if (nul == std::string_view::npos) return false;
  *value = rest->substr(0, nul);
  rest->remove_prefix(nul + 1);
  return true;
}

// The largest id the system can hold; its all-ones value means "no change" to the id calls.
constexpr uint64_t kMaxId = 0xFFFFFFFEu;

bool id(std::string_view* rest, unsigned long* value) {
  std::string_view text;
  if (!field(rest, &text) || text.empty()) return false;
  // The field ends at its NUL, so strtou stops there at the latest.
  uint64_t v = 0;
  const char* end = strtou(text.data(), &v);
  if (end != text.data() + text.size() || v > kMaxId) return false;
  *value = static_cast<unsigned long>(v);
  return true;
}

}  // namespace

bool decode_user_record(std::string_view record, UserRecord* out) {
  UserRecord r;
  std::string_view rest = record, dash;
  // Every field before ext must be followed by more of the record.
  if (!field(&rest, &r.user) || rest.empty()) return false;
  if (!id(&rest, &r.uid) || rest.empty()) return false;
  if (!id(&rest, &r.gid) || rest.empty()) return false;
  if (!field(&rest, &r.homedir) || rest.empty()) return false;
  if (!field(&rest, &dash) || dash.size() > 1) return false;
  r.dash = dash.empty() ? 0 : dash[0];
  if (!rest.empty() && rest.back() == '\0') rest.remove_suffix(1);
  if (rest.find('\0') != std::string_view::npos) return false;
  r.ext = rest;
  *out = r;
  return true;
}

}  // namespace axo::qmail
