// axo_client_setugid in a forked child, which reports what it became: groups, ids, directory.
// Switching to other ids needs root; without it those cases are skipped.
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>

#include "tests/client/client_fixture.h"
#include "tests/client/v2client_fixture.h"

namespace {

using namespace axo::test;

// Authenticates with `facts`, optionally first drops to `start_uid`/`start_gid`, calls
// axo_client_setugid and describes the outcome: "result [sorted groups] uid gid cwd".
// With `groups_denied` the child first enters a user namespace of its own in which it is root but
// may not change its supplementary groups.
std::string become(const Facts& facts, int start_uid = -1, int start_gid = -1,
                   bool groups_denied = false) {
  // Made here, so that the parent, which keeps its ids, removes it.
  TempDir dir;
  return in_child([&] {
    FakeModule m(dir, "m");
    m.respond(response2(0, facts));
    if (authenticate(m.path(), {}) != 0) return std::string("authentication failed");
    if (groups_denied) {
      const std::string uid_map = "0 " + std::to_string(getuid()) + " 1\n";
      const std::string gid_map = "0 " + std::to_string(getgid()) + " 1\n";
      if (unshare(CLONE_NEWUSER) != 0) return std::string("no user namespace");
      write_file("/proc/self/setgroups", "deny");
      write_file("/proc/self/uid_map", uid_map);
      write_file("/proc/self/gid_map", gid_map);
    }
    if (start_gid >= 0 && (setgroups(0, nullptr) != 0 || setgid(start_gid) != 0))
      return std::string("cannot start");
    if (start_uid >= 0 && setuid(start_uid) != 0) return std::string("cannot start");
    const int result = axo_client_setugid();
    gid_t groups[64];
    const int n = getgroups(64, groups);
    std::sort(groups, groups + (n > 0 ? n : 0));  // the kernel keeps its own order
    std::string out = std::to_string(result) + " [";
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(groups[i]);
    char cwd[PATH_MAX];
    out += "] " + std::to_string(getuid()) + " " + std::to_string(getgid()) + " " +
           (getcwd(cwd, sizeof cwd) ? cwd : "?");
    return out;
  });
}

class ClientSetugid : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "switching to another account needs root";
  }
  TempDir home_;
};

TEST_F(ClientSetugid, TakesOnTheAccount) {
  chmod(home_.path().c_str(), 0755);
  const Facts facts = {{1, "alice"}, {2, "1234"}, {3, "2345"}, {5, home_.path()},
                       {8, "2345"},  {8, "77"},   {8, "88"}};
  EXPECT_EQ("1 [77,88,2345] 1234 2345 " + home_.path(), become(facts));
}

TEST_F(ClientSetugid, PrimaryGroupAloneWithoutSupplementary) {
  const Facts facts = {{1, "alice"}, {2, "1234"}, {3, "2345"}, {5, home_.path()}};
  EXPECT_EQ("1 [2345] 1234 2345 " + home_.path(), become(facts));
}

TEST_F(ClientSetugid, MissingDirectoryAfterTheIds) {
  const Facts facts = {{1, "alice"}, {2, "1234"}, {3, "2345"}, {5, home_ / "missing"}};
  const std::string outcome = become(facts);
  EXPECT_EQ("0 [2345] 1234 2345", outcome.substr(0, outcome.rfind(' ')));
}

TEST_F(ClientSetugid, IdsThatDoNotFitAreRefused) {
  // Cut to 32 bits, 4294967296 would be 0: root.
  for (const char* uid : {"4294967296", "4294967295"}) {
    const Facts facts = {{1, "alice"}, {2, uid}, {3, "2345"}, {5, home_.path()}};
    const std::string outcome = become(facts);
    EXPECT_EQ("0 ", outcome.substr(0, 2)) << uid;
    EXPECT_NE(std::string::npos, outcome.find("] 0 0 ")) << uid << ": ids unchanged";
  }
}

TEST_F(ClientSetugid, UnreadableGroupIsAFailure) {
  const Facts facts = {{1, "alice"}, {2, "1234"}, {3, "2345"}, {5, home_.path()}, {8, "x"}};
  const std::string outcome = become(facts);
  EXPECT_EQ("0 ", outcome.substr(0, 2));
  EXPECT_NE(std::string::npos, outcome.find("] 0 0 ")) << outcome;
}

// Without the right to change groups the step is skipped and the rest goes on.
TEST(ClientSetugidUnprivileged, KeepsItsGroupsAndGoesOn) {
  TempDir home;
  chmod(home.path().c_str(), 0777);
  const bool root = geteuid() == 0;
  const int uid = root ? 1234 : static_cast<int>(getuid());
  const int gid = root ? 2345 : static_cast<int>(getgid());
  const Facts facts = {{1, "alice"},
                       {2, std::to_string(uid)},
                       {3, std::to_string(gid)},
                       {5, home.path()},
                       {8, "77"}};
  const std::string outcome = become(facts, root ? uid : -1, root ? gid : -1);
  EXPECT_EQ("1 ", outcome.substr(0, 2)) << outcome;
  EXPECT_EQ(std::string::npos, outcome.find("77")) << outcome;
  EXPECT_NE(std::string::npos,
            outcome.find(std::to_string(uid) + " " + std::to_string(gid) + " " + home.path()))
      << outcome;
}

// Root that may not set the account's groups stops, rather than keep groups of its own.
TEST(ClientSetugidGroupsDenied, RootThatCannotSetGroupsStops) {
  TempDir home;
  const Facts facts = {{1, "alice"}, {2, "0"}, {3, "0"}, {5, home.path()}, {8, "0"}};
  const std::string outcome = become(facts, -1, -1, true);
  if (outcome == "no user namespace") GTEST_SKIP() << "this system gives no user namespaces";
  EXPECT_EQ("0 ", outcome.substr(0, 2)) << outcome;
}

}  // namespace
