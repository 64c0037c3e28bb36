// The virtual-mailbox module's trace lines on standard error, written only when DEBUG is set:
// "function(number): text\n", flushed at once.
#ifndef AXO_MODULES_BOXKEEP_BOXKEEP_TRACE_H
#define AXO_MODULES_BOXKEEP_BOXKEEP_TRACE_H

#include <initializer_list>
#include <string_view>

namespace axo::boxkeep {

// Turns the trace lines on or off (off at start).
void trace_on(bool on) noexcept;

// One line of plain texts, written as they stand.
void trace(const char* function, unsigned number, std::string_view text) noexcept;

// One line whose middle piece comes from a request: its control bytes, DEL and backslash are
// escaped ("\n", "\x01", "\\"), so that it can neither end the line nor forge another.
void trace_quoted(const char* function, unsigned number, std::string_view before,
                  std::string_view outside, std::string_view after) noexcept;

}  // namespace axo::boxkeep

#endif
