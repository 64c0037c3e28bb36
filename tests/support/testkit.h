// Helpers shared by the test suites: temporary directories, files, and running a built program
// with prepared input, environment and descriptors.
#ifndef AXO_TESTS_SUPPORT_TESTKIT_H
#define AXO_TESTS_SUPPORT_TESTKIT_H

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace axo::test {

// The path of a program built into build/bin (or a test helper built beside it).
std::string bin(const std::string& name);

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& content, int mode = 0644);
std::string read_file(const std::string& path);

struct Command {
  std::vector<std::string> argv;
  std::string input;                        // standard input
  std::map<std::string, std::string> set;   // added to (or replacing in) the environment
  std::vector<std::string> unset;           // removed from the environment
  std::map<int, std::string> extra_inputs;  // further descriptors (such as 3) fed from a pipe
  std::string cwd;
};

struct Outcome {
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs to completion. The child's standard output and error are captured whole.
Outcome run(const Command& command);

// A byte string from a list of byte values and text pieces, for readable request tables.
std::string bytes(std::initializer_list<int> values);

// Environment that makes a child see the passwd/group (and optionally shadow) files given
// instead of the system's, through nss_wrapper.
std::map<std::string, std::string> nss_env(const std::string& passwd, const std::string& group,
                                           const std::string& shadow = "");

}  // namespace axo::test

#endif
