/*
 * Builds protocol-1 and protocol-2 messages and splits responses back into facts. Protocol 2 puts
 * a length byte before each value, so values may hold NULs, while protocol 1 ends each value with
 * a NUL. The parsers fill the Response as they go and set ok last, so a malformed message still
 * shows what was read before the fault.
 */
#include "tests/support/wire.h"

namespace axo::test {

std::string items2(const Items& items) {
  std::string r;
  for (const auto& [number, value] : items) {
    r.push_back(static_cast<char>(number));
    // One byte of length: values must stay within 255 bytes, as 256 would be written as 0.
    r.push_back(static_cast<char>(value.size()));
    r += value;
  }
  r.push_back(0);
  return r;
}

std::string request2(const Items& items, const std::string& random) {
  return std::string{2, static_cast<char>(random.size())} + random + items2(items);
}

std::string response2(int status, const Items& facts, const std::string& random) {
  return std::string{static_cast<char>(status), static_cast<char>(random.size())} + random +
         items2(facts);
}

std::string request1(const std::vector<std::string>& strings) {
  std::string r(1, 1);
  for (const auto& s : strings) {
    r += s;
    r.push_back(0);
  }
  r.push_back(0);
  return r;
}

std::string response1(int status, const Items& facts) {
  std::string r(1, static_cast<char>(status));
  for (const auto& [number, value] : facts) {
    r.push_back(static_cast<char>(number));
    r += value;
    r.push_back(0);
  }
  r.push_back(0);
  return r;
}

Response parse2(const std::string& b) {
  Response r;
  if (b.size() < 3) return r;
  r.status = static_cast<unsigned char>(b[0]);
  const size_t n = static_cast<unsigned char>(b[1]);
  if (2 + n >= b.size()) return r;
  r.random = b.substr(2, n);
  size_t p = 2 + n;
  while (p < b.size() && b[p] != 0) {
    if (p + 2 > b.size()) return r;
    const size_t len = static_cast<unsigned char>(b[p + 1]);
    // At least the final 0 must follow the value, hence >= rather than >.
    if (p + 2 + len >= b.size()) return r;
    r.facts.emplace_back(static_cast<unsigned char>(b[p]), b.substr(p + 2, len));
    p += 2 + len;
  }
  // The 0 that stopped the loop must be the last byte: 0 0 1 1 'x' 0 stops at p = 5 of 6 bytes and
  // is well-formed, while one more byte would not be.
  r.ok = p == b.size() - 1;
  return r;
}

Response parse1(const std::string& b) {
  Response r;
  if (b.empty()) return r;
  r.status = static_cast<unsigned char>(b[0]);
  size_t p = 1;
  while (p < b.size() && b[p] != 0) {
    const size_t end = b.find('\0', p + 1);
    if (end == std::string::npos) return r;
    r.facts.emplace_back(static_cast<unsigned char>(b[p]), b.substr(p + 1, end - p - 1));
    p = end + 1;
  }
  r.ok = p == b.size() - 1;
  return r;
}

}  // namespace axo::test
