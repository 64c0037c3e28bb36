#include "tests/support/wire.h"

namespace axo::test {

std::string request2(const Items& items, const std::string& random) {
  std::string r = {2, static_cast<char>(random.size())};
  r += random;
  for (const auto& [number, value] : items) {
    r.push_back(static_cast<char>(number));
    r.push_back(static_cast<char>(value.size()));
    r += value;
  }
  r.push_back(0);
  return r;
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
    if (p + 2 + len >= b.size()) return r;
    r.facts.emplace_back(static_cast<unsigned char>(b[p]), b.substr(p + 2, len));
    p += 2 + len;
  }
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
