// Rewriting a virtual domain's password database so that one user's records hold the password in
// plain form ("$0$" and the password). The new database is written beside the old one, flushed to
// disk and renamed over it, only if the old one is still the file that was copied.
#ifndef AXO_MODULES_BOXKEEP_CONVERT_PASSWORD_H
#define AXO_MODULES_BOXKEEP_CONVERT_PASSWORD_H

#include "axo/nub.h"

namespace axo::boxkeep {

// Copies the cdb file `database` record by record, in order, into a new file beside it, every
// record under the key `name` re-encoded (format 2) with the password "$0$" + `password`, and
// renames the copy over the database, with the database's permission bits, owner and group.
// Returns 0 also when nothing was converted: the temporary file could not be made, the database
// could not be read or is damaged, a record could not be re-encoded, the copy could not be synced
// or renamed, or the database changed (device, inode, size or modification time) while it was
// copied; the database is untouched then. Returns ERR_IO | ERR_FATAL when the writer cannot
// start, ERR_FATAL alone when it cannot finish.
[[nodiscard]] int convert_database(const char* database, const str* name,
                                   const str* password) noexcept;

// Called, when set, after the copy is complete and synced, just before the database is checked
// for changes and replaced: tests replace the database here. Null in every program.
extern void (*convert_before_replace)(const char* database);

}  // namespace axo::boxkeep

#endif
