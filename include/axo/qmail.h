/* libaxo-qmail: resolves a mail address to a local qmail user from the files of an installed qmail
   system (control files under QMAIL_ROOT, default /var/qmail; the users database; the users'
   .qmail files), read only. Files that change are reloaded before the next lookup, after a status
   check of each; nothing is read again unless it changed.
   Linked into module programs only: qmail_lookup_axo reads the request's account and domain from
   the module library's credential slots. All state is process-wide; one lookup at a time.
   Lookups return 1 found, 0 not found, -1 on failure with errno set, unless stated. */
#ifndef AXO_QMAIL_H
#define AXO_QMAIL_H

#include "axo/export.h"
#include "axo/nub.h"

AXO_BEGIN_C

/* ---- Configuration (qmail-init). ---- */

/* The installation root: "/var/qmail", or the value of QMAIL_ROOT (also when empty) once
   qmail_init ran. Points at the environment's own text. */
AXO_EXPORT extern const char *qmail_root;
/* The domain of addresses that carry none: the first line of control/envnoathost, else that of
   control/me, else "envnoathost". Null until qmail_init. */
AXO_EXPORT extern const char *qmail_envnoathost;
/* The local host name: the first line of control/me, else "me". Null until qmail_init. */
AXO_EXPORT extern const char *qmail_me;

/* Applies QMAIL_ROOT and reads the two control files; once per process, first. 0, or -1 when a
   file exists but cannot be read or memory runs out (the globals may then be partly set). */
AXO_EXPORT int qmail_init(void) AXO_NOEXCEPT;

/* ---- Domains (qmail-domains): control/locals and control/virtualdomains. ---- */

/* Reads AXO_QMAIL_ASSUME_LOCAL and loads both files; after qmail_init. 0 or -1. */
AXO_EXPORT int qmail_domains_init(void) AXO_NOEXCEPT;
/* Reloads each file whose modification time, inode or size changed; a vanished file is empty.
   0 or -1 (a status error other than a missing file, or a failed load). */
AXO_EXPORT int qmail_domains_reinit(void) AXO_NOEXCEPT;
/* Whether `domain` is delivered here. 1 with `prefix` set to its local-part prefix ("" for a
   local domain) and `work` to the key that matched (the lower-cased domain, or the dotted suffix
   of a virtual-domain suffix entry); 0 when it is not; -1 when memory runs out. */
AXO_EXPORT int qmail_domains_lookup(const str *domain, str *work, str *prefix) AXO_NOEXCEPT;

/* ---- Users (qmail-users): users/cdb, then the system's accounts. ---- */

/* A local address's receiving user. Filled by the lookups; the strings are the caller's and are
   reused from one lookup to the next. */
typedef struct qmail_user_entry {
  str user;
  unsigned long uid;
  unsigned long gid;
  str homedir;
  char dash; /* NUL: only the bare address is accepted; else the .qmail name's separator */
  str ext;   /* the start of the .qmail name's suffix */
} qmail_user_entry;

/* Opens the users database when there is one; after qmail_init. 0, or -1 when memory runs out. */
AXO_EXPORT int qmail_users_init(void) AXO_NOEXCEPT;
/* Reopens the database when its inode, modification time or size changed, closes it when the
   file vanished. Always 0; a database that is there but cannot be opened or read makes the
   lookups fail (-1) until it changes. */
AXO_EXPORT int qmail_users_reinit(void) AXO_NOEXCEPT;
/* Looks `name` up: the exact entry when `dash` is NUL, the wildcard entry for name + '-' when
   `dash` is '-'; an empty name is the catch-all entry. Falls back on the system account of that
   name ("alias" for an empty name). -1: ENOMEM, EDOM (a malformed record), a database error, or
   the system's account database failing. */
AXO_EXPORT int qmail_users_lookup(qmail_user_entry *entry, const char *name,
                                  char dash) AXO_NOEXCEPT;
/* Resolves a local address: the exact entry, then the wildcard entries at each '-' from the right,
   then the catch-all. On success `local` holds the part that matched and `ext` the rest. */
AXO_EXPORT int qmail_users_lookup_split(qmail_user_entry *entry, const char *name, str *local,
                                        str *ext) AXO_NOEXCEPT;

/* ---- Address lookup (qmail-lookup) and the .qmail check (qmail-dotfile). ---- */

/* qmail_init, qmail_users_init, qmail_domains_init, then AXO_QMAIL_MISSINGDOMAIN and
   AXO_QMAIL_MISSINGUSER; once per process. 0 or -1. */
AXO_EXPORT int qmail_lookup_init(void) AXO_NOEXCEPT;
/* Resolves the current request's account and domain (an empty domain credential is replaced by
   qmail_envnoathost for the rest of the request) after bringing the files up to date. 0 with the
   entry, the domain, the local part and the extension set; 1 when the domain is not delivered
   here (and AXO_QMAIL_MISSINGDOMAIN is unset); 2 when no user matched; 4 (ERR_IO) when the
   default domain could not be stored; -1 on any other failure. */
AXO_EXPORT int qmail_lookup_axo(qmail_user_entry *entry, str *domain, str *local,
                                str *ext) AXO_NOEXCEPT;
/* Whether the user has a .qmail file that accepts `extension` (null or empty: the bare address):
   .qmail<dash><ext><extension>, then the -default files from the longest to the shortest. 1 with
   `path` holding the file found, 0 when none exists, -1 with errno from the status call that
   failed (EACCES for a directory the process may not search). An entry whose dash is NUL accepts
   only the bare address and is answered without touching the file system or `path`. */
AXO_EXPORT int qmail_dotfile_exists(const qmail_user_entry *entry, const char *extension,
                                    str *path) AXO_NOEXCEPT;

AXO_END_C

#endif
