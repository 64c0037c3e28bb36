// Calling the protocol-2 client from tests with plain strings.
#ifndef AXO_TESTS_CLIENT_V2CLIENT_FIXTURE_H
#define AXO_TESTS_CLIENT_V2CLIENT_FIXTURE_H

#include <string>
#include <utility>
#include <vector>

#include "axo/client.h"

namespace axo::test {

using Credentials = std::vector<std::pair<uint32_t, std::string>>;

inline int authenticate(const std::string& modules, const Credentials& credentials) {
  std::vector<axo_credential> list;
  for (const auto& [type, value] : credentials) {
    axo_credential c = {type, {}};
    if (!str_copyb(&c.value, value.data(), static_cast<uint32_t>(value.size()))) return -1;
    list.push_back(c);
  }
  const int status =
      axo_client_authenticate(modules.c_str(), static_cast<uint32_t>(list.size()), list.data());
  for (auto& c : list) str_free(&c.value);
  return status;
}

// Every occurrence of a fact, read with the string reader until it reports none.
inline std::vector<std::string> all_of(int number) {
  std::vector<std::string> values;
  const char* value;
  uint32_t length;
  while (axo_client_fact_str(number, &value, &length) == 0) values.emplace_back(value, length);
  return values;
}

}  // namespace axo::test

#endif
