// The exit status that reports a refused or failed authentication. By default it is the
// authentication status itself; AXO_CHECKPASSWORD_EXIT=checkpassword selects the convention that
// callers of checkpassword programs read: 1 refused, 2 bad input, 111 temporary failure.
#ifndef AXO_CLIENTS_CHECKPASSWORD_CHECKPASSWORD_EXIT_H
#define AXO_CLIENTS_CHECKPASSWORD_CHECKPASSWORD_EXIT_H

namespace axo::checkpassword {

enum class ExitStyle {
  kStatus,         // the authentication status (its low eight bits)
  kCheckpassword,  // 100 exits 1, every other failure 111
};

// The style that the value of AXO_CHECKPASSWORD_EXIT names: kStatus when it is unset (null),
// kCheckpassword for "checkpassword". False for any other value.
[[nodiscard]] bool parse_exit_style(const char* value, ExitStyle* style);

// The exit status for a nonzero authentication status.
[[nodiscard]] int failure_exit(ExitStyle style, int status);

}  // namespace axo::checkpassword

#endif
