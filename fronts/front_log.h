// The exchange log of the auth sockets: one line per exchange on standard error, written in one
// write so that the lines of several workers never interleave.
#ifndef AXO_FRONTS_FRONT_LOG_H
#define AXO_FRONTS_FRONT_LOG_H

#include <stdint.h>

#include <string_view>

namespace axo::fronts {

// The longest account shown; a longer one is cut and marked with "...".
constexpr uint32_t kLogAccountMax = 256;

// Formats "<mark> <mechanism> <outcome> <account>" with its LF into `line` (room for
// kLogLineMax bytes) and returns its length. Control bytes, DEL and the backslash of the
// mechanism and the account are written as escapes (\n, \t, \r, \\, \x01), so that a line is
// one exchange whatever the client sent.
constexpr uint32_t kLogLineMax =
    2 + (4 * 64 + 3) + 1 + (4 * 32 + 3) + 1 + (4 * kLogAccountMax + 3) + 1;
[[nodiscard]] uint32_t format_exchange(char* line, char mark, std::string_view mechanism,
                                       std::string_view outcome, std::string_view account) noexcept;

// Writes that line on standard error.
void log_exchange(char mark, std::string_view mechanism, std::string_view outcome,
                  std::string_view account) noexcept;

}  // namespace axo::fronts

#endif
