// The password file's lines: which line belongs to an account, and the fields of that line.
// Pure functions over bytes; reading the file and the module's state live in pwfile.cc.
#ifndef AXO_MODULES_PWFILE_PWFILE_DB_H
#define AXO_MODULES_PWFILE_PWFILE_DB_H

#include <stdint.h>

#include <string_view>

namespace axo::pwfile {

// A line as the line reader hands it over, without the line feed that ends it. A last line
// without a line feed is whole.
std::string_view line_of(std::string_view read);

enum class Match {
  kOther,     // another account's line, or no account's: read on
  kFound,     // the account's line, with a usable stored password
  kUnusable,  // the account's line, but its stored password is empty or not followed by ':'
};

// The first two fields of an account's line and the rest. Every view points into the line and
// ends just before a separator or at the end of the line, so that the caller may cut the line in
// place by writing a NUL at the end of each view.
struct AccountLine {
  std::string_view name;      // field 1, spelt as in the file
  std::string_view password;  // field 2, never empty
  std::string_view rest;      // fields 3 to 7
};

// Whether `line` is the account's: it starts with the account name, ASCII letter case aside,
// followed by ':'. A name that holds ':' is no account's. On kFound, *found holds the pieces;
// otherwise it is untouched.
Match match_line(std::string_view line, std::string_view account, AccountLine* found);

// Fields 3 to 7 of an account's line.
struct Record {
  uint64_t userid = 0;
  uint64_t groupid = 0;
  std::string_view realname;   // field 5 up to its first ','
  std::string_view directory;  // field 6
  std::string_view shell;      // the rest of the line, ':' included; may be empty
};

// Parses the rest of an account's line (AccountLine::rest). Returns 0 with *record set, or
// ERR_CONFIG when an id is not a number followed by ':', is negative or does not fit 64 bits,
// or when fewer than seven fields are there; *record is untouched then.
[[nodiscard]] int parse_rest(std::string_view rest, Record* record);

}  // namespace axo::pwfile

#endif
