// A module that answers lookups on each transport, for the tests that a password check is never
// answered without its password: axo-pwfile in lookup mode over one password file.
#ifndef AXO_TESTS_CLIENT_LOOKUP_MODE_FIXTURE_H
#define AXO_TESTS_CLIENT_LOOKUP_MODE_FIXTURE_H

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/module/server_harness.h"

namespace axo::test {

// The secret and the one account of the password file: alice, password "right".
inline constexpr char kLookupSecret[] = "s3cret";
inline constexpr char kRightPassword[] = "right";

// axo-pwfile-local and axo-pwfile-udp started with AXO_LOOKUP_SECRET, and this process's
// environment set as a service that also does lookups would have it (AXO_LOOKUP_SECRET and
// AXO_PWFILE_PATH, so that a command-mode axo-pwfile inherits both) until the object goes.
class LookupModeModules {
 public:
  LookupModeModules();
  ~LookupModeModules();
  LookupModeModules(const LookupModeModules&) = delete;
  LookupModeModules& operator=(const LookupModeModules&) = delete;

  struct Transport {
    std::string name;    // "command", "local", "udp"
    std::string module;  // the module name for the client library
    // What a check of a wrong password gets: 100 from a module that checks, 7 from a socket
    // module in lookup mode, which cannot check without the secret.
    int wrong_password;
    // What a check of the right password gets: 0 where the module checks, else 7.
    int right_password;
  };
  const std::vector<Transport>& transports() const { return transports_; }

 private:
  TempDir dir_;
  std::unique_ptr<Server> local_, udp_;
  std::vector<Transport> transports_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace axo::test

#endif
