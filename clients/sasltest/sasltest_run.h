// The exchange loop of axo-sasltest, apart from its main so that tests can reach it.
#ifndef AXO_CLIENTS_SASLTEST_SASLTEST_RUN_H
#define AXO_CLIENTS_SASLTEST_SASLTEST_RUN_H

namespace axo::sasltest {

// The exit status of a usage error: 5, which no exchange result ever is.
inline constexpr int kUsage = 5;

// Runs the program on its arguments (after the program name), with the exchange lines on
// descriptor 0 and the output on standard output. Returns the exit status.
[[nodiscard]] int run(int argc, const char* const* argv) noexcept;

}  // namespace axo::sasltest

#endif
