/*
 * Starts a local-socket module and a UDP module over one temporary password file, then puts the
 * same two variables into this process's environment, so that a module run as a command inherits
 * them. The table of transports is filled last. The destructor puts the earlier environment back.
 */
#include "tests/client/lookup_mode_fixture.h"

#include <stdlib.h>

#include <stdexcept>

#include "axo/protocol.h"

namespace axo::test {

LookupModeModules::LookupModeModules() {
  const std::string passwd = dir_ / "passwd";
  write_file(passwd, std::string("alice:") + kRightPassword + ":1000:1000::/home/alice:/bin/sh\n");
  const std::map<std::string, std::string> env = {{"AXO_LOOKUP_SECRET", kLookupSecret},
                                                  {"AXO_PWFILE_PATH", passwd}};
  const std::string socket = dir_ / "pwfile.sock";
  local_ = std::make_unique<Server>(std::vector<std::string>{bin("axo-pwfile-local"), socket}, env);
  const std::string port = std::to_string(free_udp_port());
  udp_ = std::make_unique<Server>(
      std::vector<std::string>{bin("axo-pwfile-udp"), "127.0.0.1", port}, env);
  // This check comes before the first setenv: a constructor that throws gets no destructor call,
  // so nothing would restore the variables.
  if (!local_->started() || !udp_->started())
    throw std::runtime_error("the lookup-mode modules did not start: " + local_->errors() +
                             udp_->errors());
  for (const auto& [name, value] : env) {
    const char* old = getenv(name.c_str());
    // nullopt marks a variable that was unset, so the destructor removes it instead of leaving it
    // empty.
    saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    setenv(name.c_str(), value.c_str(), 1);
  }
  transports_ = {{"command", bin("axo-pwfile"), ERR_PERMANENT, 0},
                 {"local", "axo-local:" + socket, ERR_NO_CREDENTIAL, ERR_NO_CREDENTIAL},
                 {"udp", "axo-udp:127.0.0.1:" + port, ERR_NO_CREDENTIAL, ERR_NO_CREDENTIAL}};
}

LookupModeModules::~LookupModeModules() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

}  // namespace axo::test
