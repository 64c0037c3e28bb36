// A qmail installation in a temporary directory, and a fresh process for each case: the lookup
// library keeps its state per process, as the modules that link it do.
#ifndef AXO_TESTS_QMAIL_QMAIL_FIXTURE_H
#define AXO_TESTS_QMAIL_QMAIL_FIXTURE_H

#include <functional>
#include <map>
#include <string>

#include "tests/support/cdbtool.h"
#include "tests/support/testkit.h"

namespace axo::test {

class QmailRoot {
 public:
  QmailRoot();
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }
  // Writes control/NAME.
  void control(const std::string& name, const std::string& content) const;
  // Makes users/cdb from records "!" keys and their values, with tinycdb's tool.
  void users(const CdbRecords& records) const;
  // A home directory under the root, with .qmail files (name after ".qmail", content).
  std::string home(const std::string& name,
                   const std::map<std::string, std::string>& dotfiles = {}) const;

 private:
  TempDir dir_;
};

// One users/cdb record: user, uid, gid, homedir, dash, ext.
std::string user_record(const std::string& user, const std::string& uid, const std::string& gid,
                        const std::string& home, const std::string& dash = "",
                        const std::string& ext = "");

// Runs `body` in a forked child whose environment has the given variables set (an empty map
// value sets an empty variable), and returns what the body returned; "child died" when it did
// not finish. Nothing the child does reaches this process's library state.
std::string in_child(const std::map<std::string, std::string>& env,
                     const std::function<std::string()>& body);

}  // namespace axo::test

#endif
