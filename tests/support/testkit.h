// Helpers shared by the test suites: temporary directories, files, and running a built program
// with prepared input, environment and descriptors.
#ifndef AXO_TESTS_SUPPORT_TESTKIT_H
#define AXO_TESTS_SUPPORT_TESTKIT_H

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace axo::test {

// The path of a deliverable program, built into build/bin.
std::string bin(const std::string& name);

// The path of a program or preloaded library that only tests use (fake modules, examples, shims),
// built into build/test-bin.
std::string test_bin(const std::string& name);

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

// A connected UNIX-domain stream socket, or -1.
int local_connect(const std::string& path);
// True when something accepts a stream connection on the local socket at `path`: a server the
// test started is ready.
bool can_connect(const std::string& path);

// A byte string from a list of byte values and text pieces, for readable request tables.
std::string bytes(std::initializer_list<int> values);

// True in a build with AddressSanitizer, whose runtime owns malloc and free and wants to be the
// first library loaded.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// Skips the current test in a sanitizer build: a preloaded malloc or free (a spy or a failing
// allocator) cannot stand in for the sanitizer's own. Use at the top of the test body.
#define AXO_SKIP_PRELOADED_ALLOCATOR()                                                         \
  do {                                                                                         \
    if (::axo::test::kSanitized)                                                               \
      GTEST_SKIP() << "a preloaded allocator cannot stand in for the sanitizer's";             \
  } while (0)

// Environment that preloads `library` into a child, ahead of whatever `LD_PRELOAD` already holds,
// and lets a sanitizer runtime start behind it (it refuses a preloaded library ahead of it).
std::map<std::string, std::string> preload_env(const std::string& library);

// Environment that makes a child see the passwd/group (and optionally shadow) files given
// instead of the system's, through nss_wrapper.
std::map<std::string, std::string> nss_env(const std::string& passwd, const std::string& group,
                                           const std::string& shadow = "");

}  // namespace axo::test

#endif
