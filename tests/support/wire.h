// Message bytes for tests: requests built item by item, responses split into their facts.
#ifndef AXO_TESTS_SUPPORT_WIRE_H
#define AXO_TESTS_SUPPORT_WIRE_H

#include <string>
#include <utility>
#include <vector>

namespace axo::test {

using Items = std::vector<std::pair<int, std::string>>;

// Protocol-2 items: number, length and value each, then the final 0.
std::string items2(const Items& items);
// A protocol-2 request: version, random bytes, the items, the final 0.
std::string request2(const Items& items, const std::string& random = "");
// A protocol-2 response: status, the random bytes echoed, the facts, the final 0.
std::string response2(int status, const Items& facts, const std::string& random = "");
// A protocol-1 request: version, then each string with its NUL, then the final NUL.
std::string request1(const std::vector<std::string>& strings);
// A protocol-1 response: status, then number, value and NUL per fact, then the final NUL.
std::string response1(int status, const Items& facts);

struct Response {
  bool ok = false;  // well-formed
  int status = -1;
  std::string random;
  Items facts;
};

// Reads a response of the given protocol version; ok is false when it is malformed.
Response parse2(const std::string& bytes);
Response parse1(const std::string& bytes);

}  // namespace axo::test

#endif
