// The program lines of a .qmail file against the lookaside list.
#include "modules/qmail/qmail_lookaside.h"

#include <ctype.h>

namespace axo::qmail {

namespace {

bool white(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  // Bytes from 0x80 up never count as blank, whatever the locale.
  return u < 0x80 && isspace(u);
}

bool listed(std::string_view word, std::string_view programs) {
  while (true) {
    const size_t end = programs.find('\0');
    // Compared before the end test, so the last piece, which no NUL follows, counts too. An empty
    // piece equals only an empty word, which the caller never passes.
    if (programs.substr(0, end) == word) return true;
    if (end == std::string_view::npos) return false;
    programs.remove_prefix(end + 1);
  }
}

}  // namespace

bool delivers_to_lookaside(std::string_view dotqmail, std::string_view programs) {
  while (!dotqmail.empty()) {
    const size_t nl = dotqmail.find('\n');
    std::string_view line = dotqmail.substr(0, nl);
    // Advanced before the line is examined, so that each continue below moves on.
    dotqmail = nl == std::string_view::npos ? std::string_view() : dotqmail.substr(nl + 1);
    while (!line.empty() && white(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() != '|') continue;
    line.remove_prefix(1);
    while (!line.empty() && white(line.front())) line.remove_prefix(1);
    if (line.empty()) continue;
    size_t end = 0;
    while (end < line.size() && !white(line[end])) ++end;
    // From "| /bin/prog -x" the word is "/bin/prog"; a listed "prog" does not match it.
    if (listed(line.substr(0, end), programs)) return true;
  }
  return false;
}

}  // namespace axo::qmail
