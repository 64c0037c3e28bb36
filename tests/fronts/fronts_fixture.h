// What the end-to-end tests of the auth sockets share: real modules behind them (a password file
// over a local socket, and SQLite for accounts with a domain), and the fronts started on sockets
// in the test's own directory.
#ifndef AXO_TESTS_FRONTS_FRONTS_FIXTURE_H
#define AXO_TESTS_FRONTS_FRONTS_FIXTURE_H

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "tests/module/server_harness.h"

namespace axo::test {

// tim (password file) and ann@example.org (SQLite, matched on name and domain).
inline constexpr char kTimPassword[] = "tanstaaftanstaaf";
inline constexpr char kAnnPassword[] = "annes password";

class Fronts : public ::testing::Test {
 protected:
  void SetUp() override;

  // The modules: "axo-local:<password file module>,axo-local:<SQLite module>".
  const std::string& modules() const { return modules_; }
  // Starts `program` (axo-authd or axo-saslauthd) on `socket` and waits until it accepts
  // connections; null (with the test failed) when it does not.
  std::unique_ptr<Server> start(const std::string& program, const std::string& socket,
                                std::map<std::string, std::string> env);
  // axo-authd with PLAIN, LOGIN and CRAM-MD5 on the modules.
  std::unique_ptr<Server> start_authd(const std::string& socket);

  TempDir dir_;
  std::unique_ptr<Server> pwfile_, sqlite_;
  std::string modules_;
};

// Waits until a connection to `path` succeeds or `server` has ended.
bool accepting(const std::string& path, Server* server);

}  // namespace axo::test

#endif
