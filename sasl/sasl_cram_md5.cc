// CRAM-MD5: a challenge made of the process id, the time of day and the host's name, then the
// client's answer of a user name, a space and 32 hexadecimal digits of its keyed digest. The
// library only decodes the digest; the module that holds the password verifies it.
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>

#include "axo/client.h"
#include "sasl/sasl_internal.h"

namespace {

using axo::sasl::finish;

constexpr std::string_view kMechanism = "CRAM-MD5";
constexpr size_t kDigits = 32;

// A character's value as a hexadecimal digit, 0xFF for any other byte.
constexpr std::array<unsigned char, 256> hex2bin = [] {
  std::array<unsigned char, 256> table{};
  for (auto& v : table) v = 0xFF;
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<unsigned char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<unsigned char>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<unsigned char>(c - 'A' + 10);
  return table;
}();

unsigned char digit(char c) { return hex2bin[static_cast<unsigned char>(c)]; }

[[nodiscard]] int answer(const sasl_exchange* exchange, std::string_view bytes) {
  if (bytes.empty()) return SASL_MALFORMED;
  const size_t space = bytes.find(' ');
  // The first space must be followed by exactly the 32 digits: a user name holding a space fails.
  if (space == std::string_view::npos || bytes.size() - space != kDigits + 1) return SASL_MALFORMED;
  // A byte that is no digit decodes through the table's 0xFF: the module's verdict decides.
  char digest[kDigits / 2];
  const std::string_view hex = bytes.substr(space + 1);
  for (size_t k = 0; k < sizeof digest; ++k)
    digest[k] = static_cast<char>((digit(hex[2 * k]) << 4 | digit(hex[2 * k + 1])) & 0xFF);
  const int result = axo::sasl::check_cram(exchange, axo::sasl::text_of(bytes.substr(0, space)),
                                           kMechanism, axo::sasl::view(&exchange->challenge),
                                           std::string_view(digest, sizeof digest));
  explicit_bzero(digest, sizeof digest);
  return result;
}

int response1(sasl_exchange* exchange, const str* response, str* /*challenge*/) noexcept {
  return finish(exchange, answer(exchange, axo::sasl::view(response)));
}

}  // namespace

namespace axo::sasl {

bool cram_challenge(str* out, int64_t pid, uint64_t seconds, uint64_t microseconds,
                    const char* domain) noexcept {
  return str_copys(out, "<") && str_cati(out, pid) && str_catc(out, '.') &&
         str_catu(out, seconds) && str_catc(out, '.') && str_catuw(out, microseconds, 6, '0') &&
         str_catc(out, '@') && str_cats(out, domain) && str_catc(out, '>');
}

}  // namespace axo::sasl

extern "C" int sasl_cram_md5_start(sasl_exchange* exchange, const str* initial,
                                   str* challenge) noexcept {
  if (initial != nullptr) return finish(exchange, SASL_INITIAL_REFUSED);
  const char* domain = axo_client_ucspi_domain();
  struct timeval now;
  if (gettimeofday(&now, nullptr) != 0) return finish(exchange, SASL_UNAVAILABLE);
  if (!axo::sasl::cram_challenge(&exchange->challenge, getpid(), static_cast<uint64_t>(now.tv_sec),
                                 static_cast<uint64_t>(now.tv_usec),
                                 domain != nullptr ? domain : "unknown"))
    return finish(exchange, SASL_UNAVAILABLE);
  return axo::sasl::ask(exchange, axo::sasl::view(&exchange->challenge), challenge, response1);
}
