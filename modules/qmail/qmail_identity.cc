// The saved identity and the switch to a user's and back.
#include "modules/qmail/qmail_identity.h"

#include <grp.h>
#include <stdlib.h>
#include <unistd.h>

#include "axo/protocol.h"

namespace axo::qmail {

namespace {

uid_t saved_uid;
gid_t saved_gid;
bool privileged;
gid_t* saved_groups;
int saved_count;

}  // namespace

bool identity_save() {
  saved_uid = getuid();
  saved_gid = getgid();
  privileged = geteuid() == 0;
  if (!privileged) return true;
  const int n = getgroups(0, nullptr);
  if (n < 0) return false;
  saved_groups = static_cast<gid_t*>(malloc(sizeof(gid_t) * (n == 0 ? 1 : n)));
  if (saved_groups == nullptr) return false;
  saved_count = getgroups(n, saved_groups);
  return saved_count >= 0;
}

int identity_become(uid_t uid, gid_t gid) {
  // Without privilege the process has no other groups to shed and could not set them.
  if (privileged && setgroups(1, &gid) != 0) return identity_restore() | ERR_IO;
  if (setegid(gid) != 0 || seteuid(uid) != 0) return identity_restore() | ERR_IO;
  return 0;
}

int identity_restore() {
  // The user id first: changing the groups back needs the privilege it restores.
  if (seteuid(saved_uid) != 0 || geteuid() != saved_uid) return ERR_IO | ERR_FATAL;
  if (setegid(saved_gid) != 0 || getegid() != saved_gid) return ERR_IO | ERR_FATAL;
  if (privileged && setgroups(static_cast<size_t>(saved_count), saved_groups) != 0)
    return ERR_IO | ERR_FATAL;
  return 0;
}

}  // namespace axo::qmail
