// Base64 with the standard alphabet and padding, strict on input: what is not in that form is
// refused, never repaired.
#include "clients/sasltest/sasltest_base64.h"

#include <array>

namespace axo::sasltest {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char kNone = 0xFF;

// The reverse of kAlphabet, built at compile time. Real values stop at 63, so kNone cannot be
// mistaken for one, and '=' maps to kNone like other foreign bytes.
constexpr std::array<unsigned char, 256> kValue = [] {
  std::array<unsigned char, 256> table{};
  for (auto& v : table) v = kNone;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
  return table;
}();

}  // namespace

bool base64_encode(std::string_view bytes, str* out) noexcept {
  str_truncate(out, 0);
  // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  if (!str_alloc(out, static_cast<uint32_t>((bytes.size() + 2) / 3 * 4))) return false;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k)
      group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0);
    char quad[4];
    // The 24 bits are cut into sixes from the top. The single byte 0x41 becomes 0x410000, values
    // 16, 16, 0, 0, and the padding below turns that into "QQ==".
    for (int k = 0; k < 4; ++k) quad[k] = kAlphabet[(group >> (18 - 6 * k)) & 63];
    if (n < 3) quad[3] = '=';
    if (n < 2) quad[2] = '=';
    if (!str_catb(out, quad, 4)) return false;
  }
  return true;
}

bool base64_decode(std::string_view text, str* out) noexcept {
  str_truncate(out, 0);
  if (text.size() % 4 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding: only in the last group, only in its last two places, and "=x" never.
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    if (pad == 1 && text[i + 2] == '=') {
      str_truncate(out, 0);
      return false;
    }
    uint32_t group = 0;
    for (int k = 0; k < 4; ++k) {
      const unsigned char v = kValue[static_cast<unsigned char>(text[i + k])];
      // Padding places skip the alphabet check and count as zero bits; a '=' anywhere else is
      // refused here. "QUI=" has pad 1 and group 0x414200, of which the first 3 - 1 = 2 bytes,
      // "AB", are kept.
      if (k < 4 - pad && v == kNone) {
        str_truncate(out, 0);
        return false;
      }
      group = group << 6 | (k < 4 - pad ? v : 0);
    }
    const char three[3] = {static_cast<char>(group >> 16), static_cast<char>(group >> 8),
                           static_cast<char>(group)};
    if (!str_catb(out, three, static_cast<uint32_t>(3 - pad))) {
      str_truncate(out, 0);
      return false;
    }
  }
  return true;
}

}  // namespace axo::sasltest
