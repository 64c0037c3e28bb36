// Whether a .qmail file hands its mail to one of the lookaside programs: a function of the file's
// bytes and the list alone.
#ifndef AXO_MODULES_QMAIL_QMAIL_LOOKASIDE_H
#define AXO_MODULES_QMAIL_QMAIL_LOOKASIDE_H

#include <string_view>

namespace axo::qmail {

// `programs` holds the programs separated by NUL bytes (empty pieces match nothing). True when a
// line of `dotqmail` is a program delivery ('|' after optional blanks, then optional blanks)
// whose first word is exactly one of them.
bool delivers_to_lookaside(std::string_view dotqmail, std::string_view programs);

}  // namespace axo::qmail

#endif
