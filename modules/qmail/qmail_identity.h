// Taking a user's identity for one file-system check and giving it back, in a process that goes
// on serving. Process-wide; the check mode needs the privilege to change ids (the superuser).
#ifndef AXO_MODULES_QMAIL_QMAIL_IDENTITY_H
#define AXO_MODULES_QMAIL_QMAIL_IDENTITY_H

#include <sys/types.h>

namespace axo::qmail {

// Remembers the identity to come back to: the real user and group ids and, for the superuser,
// the supplementary groups. False when they cannot be read.
[[nodiscard]] bool identity_save();
// Takes the user's group as the only supplementary group (when privileged), then the effective
// group and user ids, as a delivery to that user runs. 0; or, after undoing what was changed,
// ERR_IO, or ERR_IO with ERR_FATAL when undoing failed.
[[nodiscard]] int identity_become(uid_t uid, gid_t gid);
// Back to the saved identity, whatever was changed. 0, or ERR_IO with ERR_FATAL when that fails:
// the process must not serve another request with the user's rights.
[[nodiscard]] int identity_restore();

}  // namespace axo::qmail

#endif
