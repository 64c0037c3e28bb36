// Installing the build: every file lands under DESTDIR while naming the prefix alone, and the
// systemd units, once installed, pass systemd-analyze.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "tests/support/testkit.h"

namespace axo::test {
namespace {

const std::string kBuild = AXO_BUILD_DIR;
const char* const kUnits[] = {"axo-local.socket", "axo-local.service", "axo-udp.socket",
                              "axo-udp.service",  "axo-authd.socket",  "axo-authd.service",
                              "axo-saslauthd.socket", "axo-saslauthd.service"};

bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// Both installs run in one test: each rewrites the build's install manifest.
TEST(Install, DestdirHoldsEveryFileAndTheUnitsPassSystemdAnalyze) {
  TempDir dir;
  const std::string dest = dir / "dest";
  Outcome o =
      run({.argv = {"cmake", "--install", kBuild, "--prefix", "/usr"}, .set = {{"DESTDIR", dest}}});
  ASSERT_EQ(0, o.status) << o.err;
  // The manifest names each file by its place on the target system; each is under DESTDIR, and
  // nothing else is.
  std::istringstream manifest(read_file(kBuild + "/install_manifest.txt"));
  std::set<std::string> listed, found;
  for (std::string line; std::getline(manifest, line);) {
    EXPECT_EQ(0u, line.find("/usr/")) << line;
    listed.insert(dest + line);
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dest))
    if (!entry.is_directory()) found.insert(entry.path().string());
  EXPECT_EQ(listed, found);
  EXPECT_GT(listed.size(), 20u);
  for (const char* unit : kUnits)
    EXPECT_TRUE(access((dest + "/usr/lib/systemd/system/" + unit).c_str(), F_OK) == 0) << unit;
  const std::string service = read_file(dest + "/usr/lib/systemd/system/axo-local.service");
  EXPECT_NE(std::string::npos, service.find("\nExecStart=/usr/bin/axo-pwfile-local "));
  EXPECT_TRUE(executable(dest + "/usr/bin/axo-pwfile-local"));

  // Installed for real under a prefix of the test's own, so that the programs the units run
  // exist where they say.
  const std::string prefix = dir / "prefix";
  o = run({.argv = {"cmake", "--install", kBuild, "--prefix", prefix}, .unset = {"DESTDIR"}});
  ASSERT_EQ(0, o.status) << o.err;
  Command verify{{"systemd-analyze", "verify"}};
  for (const char* unit : kUnits) verify.argv.push_back(prefix + "/lib/systemd/system/" + unit);
  o = run(verify);
  EXPECT_EQ(0, o.status) << o.err;
  EXPECT_EQ("", o.err);
  EXPECT_EQ("", o.out);
  EXPECT_TRUE(executable(prefix + "/bin/axo-pwfile-udp"));
}

}  // namespace
}  // namespace axo::test
