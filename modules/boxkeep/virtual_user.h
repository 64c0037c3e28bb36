// Virtual-user records: the values of a virtual domain's password database, keyed by the lower-
// cased user name. Three forms are read (format 2, format 1 and the ":" text form); format 2 is
// the one written.
#ifndef AXO_MODULES_BOXKEEP_VIRTUAL_USER_H
#define AXO_MODULES_BOXKEEP_VIRTUAL_USER_H

#include <stdint.h>

#include "axo/nub.h"

extern "C" {

typedef struct virtual_user {
  str name;      // the key the record was found under
  str password;  // "$0$" and the password in plain form, or a hash (crypt, MD5-crypt, Argon2)
  str mailbox;   // relative to the owner's home directory, or absolute; may be empty
  str forwards;  // forwarding addresses, each ended by a NUL byte but the last; empty when none
  str info;      // carried unchanged
  uint32_t number_1, number_2, number_3, number_4, number_5, number_6;  // carried unchanged;
                                                                        // all bits set is "-"
  int has_mailbox;                                                      // mailbox is not empty
  int enabled;  // the mailbox may authenticate (when disabled mailboxes are locked)
} virtual_user;

// Copies `name` into the entry and decodes `data` into its other fields, every one of which is
// set anew: nothing of an earlier record stays. A format-2 record without an enabled flag is
// enabled, as the other forms are. Returns 1 for a valid record; 0 for an invalid one, or when
// memory runs out, leaving the entry partly filled. The entry keeps its storage for the next use.
[[nodiscard]] int virtual_user_decode(virtual_user* user, const str* name,
                                      const str* data) noexcept;

// Replaces `out` with the entry in format 2. Returns 1; 0 when memory runs out or when the entry
// cannot be written as a record that reads back the same (a NUL byte inside the password, the
// mailbox or the info, an empty forwarding address), leaving `out` unspecified.
[[nodiscard]] int virtual_user_encode(const virtual_user* user, str* out) noexcept;

// Releases the five strings and clears every field.
void virtual_user_free(virtual_user* user) noexcept;

}  // extern "C"

#endif
