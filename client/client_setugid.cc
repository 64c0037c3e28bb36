// Takes on the authenticated account: its groups, its group id, its user id, its directory, in
// that order, so that nothing of the caller's identity is kept.
#include <errno.h>
#include <grp.h>
#include <unistd.h>

#include "axo/client_common.h"

namespace {

constexpr int kRewind = -1;  // a number that never occurs: the next lookup starts afresh

// A response of 512 bytes holds fewer facts than this.
gid_t groups[256];

// An id that does not fit the system's type would be cut into another id, possibly 0; the
// all-ones value means "no change" to the system.
template <typename Id>
[[nodiscard]] bool fits(uint64_t value, Id* id) {
  *id = static_cast<Id>(value);
  return static_cast<uint64_t>(*id) == value && *id != static_cast<Id>(-1);
}

// The supplementary groups: the account's FACT_SUPP_GROUPID facts, else its primary group alone.
// A process that may not change them (not root) keeps its own and goes on; root that is refused
// (a user namespace that forbids it) stops, rather than keep groups that are not the account's.
[[nodiscard]] bool set_groups(gid_t primary) {
  size_t count = 0;
  uint64_t value;
  int status;
  (void)axo_client_fact_uint(kRewind, &value);
  while ((status = axo_client_fact_uint(FACT_SUPP_GROUPID, &value)) == 0) {
    if (count == sizeof groups / sizeof groups[0] || !fits(value, &groups[count])) break;
    ++count;
  }
  (void)axo_client_fact_uint(kRewind, &value);
  if (status != ERR_NO_FACT) return false;
  if (count == 0) groups[count++] = primary;
  return setgroups(count, groups) == 0 || (errno == EPERM && geteuid() != 0);
}

}  // namespace

extern "C" int axo_client_setugid(void) noexcept {
  gid_t gid;
  uid_t uid;
  if (!fits(axo_fact_groupid, &gid) || !fits(axo_fact_userid, &uid)) return 0;
  if (!set_groups(gid)) return 0;
  if (setgid(gid) != 0) return 0;
  if (setuid(uid) != 0) return 0;
  return axo_fact_directory != nullptr && chdir(axo_fact_directory) == 0;
}
