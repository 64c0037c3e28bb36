// Comparing secrets: the time taken depends on the lengths only, never on where the texts first
// differ, so it tells a guesser nothing about how much of a guess was right.
#ifndef AXO_UTIL_SECRET_H
#define AXO_UTIL_SECRET_H

#include <string_view>

namespace axo::util {

inline bool same_secret(std::string_view given, std::string_view stored) {
  unsigned char diff = given.size() == stored.size() ? 0 : 1;
  for (size_t i = 0; i < stored.size(); ++i)
    diff |= static_cast<unsigned char>((i < given.size() ? given[i] : 0) ^ stored[i]);
  return diff == 0;
}

}  // namespace axo::util

#endif
