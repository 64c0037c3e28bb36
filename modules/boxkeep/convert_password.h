// Rewriting a virtual domain's password database so that one user's records hold the password in
// plain form ("$0$" and the password). The new database is written beside the old one, flushed to
// disk and renamed over it, under an advisory lock (flock) on the database, and only if the
// database is still the file that was copied.
#ifndef AXO_MODULES_BOXKEEP_CONVERT_PASSWORD_H
#define AXO_MODULES_BOXKEEP_CONVERT_PASSWORD_H

#include "axo/nub.h"

namespace axo::boxkeep {

// Copies the cdb file `database` record by record, in order, into a new file beside it, every
// record under the key `name` re-encoded (format 2) with the password "$0$" + `password`, and
// renames the copy over the database, with the database's permission bits, owner and group.
//
// The database is locked (flock, exclusive) from before it is read until after the copy is in
// place; a database that another program holds locked is not converted, nor is a symbolic link
// (the link is never replaced by a copy). Temporary files of this kind that an earlier
// conversion left behind (their process is gone) are removed under the lock. The copy stays
// readable by its owner alone until it is complete. SIGTERM, SIGINT and SIGHUP wait until the
// conversion is over, and SIGXFSZ is ignored meanwhile (a write past the size limit fails).
//
// True when the database was replaced. False when nothing was converted, after one line on
// standard error that says why: the database is then untouched and no temporary file is left.
[[nodiscard]] bool convert_database(const char* database, const str* name,
                                    const str* password) noexcept;

// Called, when set, after the copy is complete and synced, just before the database is checked
// for changes and replaced: tests act on the database here. Null in every program.
extern void (*convert_before_replace)(const char* database);

}  // namespace axo::boxkeep

#endif
