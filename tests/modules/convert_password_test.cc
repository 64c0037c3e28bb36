// The password conversion on real cdb files: built by tinycdb's cdb tool, read back by it.
#include "modules/boxkeep/convert_password.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/file.h>

#include <string>
#include <utility>
#include <vector>

#include "axo/protocol.h"
#include "tests/support/testkit.h"

extern "C" const char program[] = "convert-test";

namespace {

using namespace std::string_literals;
using axo::test::Command;
using axo::test::read_file;
using axo::test::run;
using axo::test::TempDir;
using axo::test::write_file;

using Records = std::vector<std::pair<std::string, std::string>>;

// The cdb tool's dump form of the records, in order.
std::string dump_form(const Records& records) {
  std::string out;
  for (const auto& [key, data] : records)
    out += "+" + std::to_string(key.size()) + "," + std::to_string(data.size()) + ":" + key + "->" +
           data + "\n";
  return out + "\n";
}

void build_cdb(const std::string& path, const Records& records) {
  const auto outcome = run(Command{.argv = {"cdb", "-c", path}, .input = dump_form(records)});
  ASSERT_EQ(0, outcome.status) << outcome.err;
}

// The records as the cdb tool reads them, in file order.
std::string cdb_dump(const std::string& path) {
  const auto outcome = run(Command{.argv = {"cdb", "-d", path}});
  EXPECT_EQ(0, outcome.status) << outcome.err;
  return outcome.out;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (const dirent* e = readdir(d))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

const std::string kNumbers =
    "-\0-\0"
    "0\0"
    "0\0"
    "100\0-\0"s;
const std::string kAlice = "\x02\x0a\x01\x08\x01\x00$0$apw\0./alice/\0\0\0"s + kNumbers;
// bob: a crypt hash, forwards, info and numbers that the conversion must carry over.
const std::string kBob =
    "\x02\x0a\x01\x08\x00\x00$1$salt$hash\0./bob/\0x@y\0\0bob's info\0"
    "1\0"
    "2\0"
    "3\0"
    "4\0"
    "5\0"
    "6\0"s;
const std::string kBobConverted =
    "\x02\x0a\x01\x08\x00\x00$0$new pw\0./bob/\0x@y\0\0bob's info\0"
    "1\0"
    "2\0"
    "3\0"
    "4\0"
    "5\0"
    "6\0"s;
const std::string kCarol = ":$1$carol$hash:./carol/";

class Convert : public ::testing::Test {
 protected:
  void SetUp() override { axo::boxkeep::convert_before_replace = nullptr; }
  void TearDown() override { axo::boxkeep::convert_before_replace = nullptr; }

  // True when the database was replaced; what the conversion said goes to said_.
  bool convert(const std::string& name, const std::string& password) {
    str n = {}, p = {};
    EXPECT_TRUE(str_copyb(&n, name.data(), name.size()));
    EXPECT_TRUE(str_copyb(&p, password.data(), password.size()));
    // Standard error into a file for the length of the call.
    const std::string log = dir_ / "..convert-log";
    const int saved = dup(2);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    const bool replaced = axo::boxkeep::convert_database(db().c_str(), &n, &p);
    dup2(saved, 2);
    close(saved);
    said_ = read_file(log);
    unlink(log.c_str());
    str_free(&n);
    str_free(&p);
    return replaced;
  }
  std::string line(const std::string& why) const {
    return "convert-test: error: unable to convert a password in " + db() + ": " + why + "\n";
  }
  std::string db() const { return dir_ / "passwd.cdb"; }

  TempDir dir_;
  std::string said_;
};

TEST_F(Convert, RewritesOnlyTheUsersRecordsInOrder) {
  build_cdb(db(), {{"alice", kAlice}, {"bob", kBob}, {"carol", kCarol}, {"bob", ":old:./b/"}});
  ASSERT_TRUE(convert("bob", "new pw"));
  EXPECT_EQ("", said_);
  // Read back by the cdb tool: same keys, same order; both of bob's records converted, the
  // legacy one into format 2 as well.
  EXPECT_EQ(dump_form({{"alice", kAlice},
                       {"bob", kBobConverted},
                       {"carol", kCarol},
                       {"bob",
                        "\x02\x0a\x01\x08\x01\x00$0$new pw\0./b/\0\0\0"
                        "0\0"
                        "0\0"
                        "0\0"
                        "0\0"
                        "0\0-\0"s}}),
            cdb_dump(db()));
  // The hash tables were rebuilt: the tool finds every key.
  const auto found = run(Command{.argv = {"cdb", "-q", db(), "carol"}});
  EXPECT_EQ(kCarol, found.out);
  EXPECT_EQ(std::vector<std::string>{"passwd.cdb"}, names_in(dir_.path()));
}

TEST_F(Convert, KeepsModeAndOwner) {
  build_cdb(db(), {{"alice", kAlice}, {"bob", kBob}});
  ASSERT_EQ(0, chmod(db().c_str(), 0640));
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(0, chown(db().c_str(), 1234, 5678));
  }
  struct stat before;
  ASSERT_EQ(0, stat(db().c_str(), &before));
  ASSERT_TRUE(convert("bob", "new pw"));
  struct stat after;
  ASSERT_EQ(0, stat(db().c_str(), &after));
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file was put in place
  EXPECT_EQ(0640u, after.st_mode & 07777);
  EXPECT_EQ(before.st_uid, after.st_uid);
  EXPECT_EQ(before.st_gid, after.st_gid);
  if (!root) GTEST_SKIP() << "owner and group other than our own need root";
}

// Runs the conversion as a user who may read the database but not write its directory.
TEST_F(Convert, UnwritableDirectoryLeavesTheDatabase) {
  build_cdb(db(), {{"alice", kAlice}, {"bob", kBob}});
  const std::string before = read_file(db());
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (uid == 0) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nullptr, nobody);
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
    ASSERT_EQ(0, chown(db().c_str(), uid, gid));
  }
  ASSERT_EQ(0, chmod(dir_.path().c_str(), 0555));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (getuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
      _exit(99);
    _exit(convert("bob", "new pw") ? 1 : 0);
  }
  int status;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  chmod(dir_.path().c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(before, read_file(db()));
  EXPECT_EQ(std::vector<std::string>{"passwd.cdb"}, names_in(dir_.path()));
}

// Another program's change made while the copy was written wins: the copy is dropped.
TEST_F(Convert, ChangedDuringTheCopyIsNotOverwritten) {
  const struct {
    const char* name;
    void (*change)(const char*);
  } cases[] = {
      {"replaced by rename",
       [](const char* path) {
         const std::string next = std::string(path) + ".admin";
         write_file(next, read_file(path));
         ASSERT_EQ(0, rename(next.c_str(), path));
       }},
      {"rewritten in place, same size",
       [](const char* path) {
         std::string content = read_file(path);
         struct stat st;
         ASSERT_EQ(0, stat(path, &st));
         FILE* f = fopen(path, "r+");
         ASSERT_NE(nullptr, f);
         fwrite(content.data(), 1, content.size(), f);
         fclose(f);
         // The same second as the copy's start is likely: only the nanoseconds tell.
         struct stat now;
         ASSERT_EQ(0, stat(path, &now));
         if (now.st_mtim.tv_sec == st.st_mtim.tv_sec && now.st_mtim.tv_nsec == st.st_mtim.tv_nsec) {
           const struct timespec later[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + 1, 0}};
           ASSERT_EQ(0, utimensat(AT_FDCWD, path, later, 0));
         }
       }},
      {"grown",
       [](const char* path) {
         FILE* f = fopen(path, "a");
         ASSERT_NE(nullptr, f);
         fputs("x", f);
         fclose(f);
       }},
  };
  for (const auto& c : cases) {
    build_cdb(db(), {{"alice", kAlice}, {"bob", kBob}});
    static void (*change)(const char*);
    change = c.change;
    static std::string seen;
    axo::boxkeep::convert_before_replace = [](const char* path) {
      change(path);
      seen = read_file(path);
    };
    EXPECT_FALSE(convert("bob", "new pw")) << c.name;
    EXPECT_EQ(line("it changed while it was converted"), said_) << c.name;
    EXPECT_EQ(seen, read_file(db())) << c.name;
    EXPECT_EQ(std::vector<std::string>{"passwd.cdb"}, names_in(dir_.path())) << c.name;
  }
}

TEST_F(Convert, DamagedOrMissingDatabaseIsLeftAlone) {
  build_cdb(db(), {{"alice", kAlice}, {"bob", kBob}});
  const std::string whole = read_file(db());
  const struct {
    const char* name;
    std::string content;
    std::string why;
  } cases[] = {
      {"cut inside the records", whole.substr(0, 2048 + 20), "it is damaged"},
      {"cut inside the header", whole.substr(0, 100), "it is damaged"},
      {"empty", "", "it is damaged"},
      {"record length past the records",
       whole.substr(0, 2048) + "\xff\xff\xff\x7f\x01\x00\x00\x00"s + whole.substr(2056),
       "it is damaged"},
      {"bob's record not a record",
       [&] {
         build_cdb(db(), {{"alice", kAlice}, {"bob", "\x07junk"}});
         return read_file(db());
       }(),
       "the user's record could not be rewritten"},
  };
  for (const auto& c : cases) {
    write_file(db(), c.content);
    EXPECT_FALSE(convert("bob", "new pw")) << c.name;
    EXPECT_EQ(line(c.why), said_) << c.name;
    EXPECT_EQ(c.content, read_file(db())) << c.name;
    EXPECT_EQ(std::vector<std::string>{"passwd.cdb"}, names_in(dir_.path())) << c.name;
  }
  unlink(db().c_str());
  EXPECT_FALSE(convert("bob", "new pw"));
  EXPECT_EQ(line("No such file or directory"), said_);
  EXPECT_TRUE(names_in(dir_.path()).empty());
  // Something other than a file at the path: nothing waits on a FIFO that nobody writes.
  ASSERT_EQ(0, mkfifo(db().c_str(), 0600));
  EXPECT_FALSE(convert("bob", "new pw"));
  EXPECT_EQ(line("Invalid argument"), said_);
}

TEST_F(Convert, PasswordWithANulIsNotStored) {
  build_cdb(db(), {{"bob", kBob}});
  const std::string before = read_file(db());
  EXPECT_FALSE(convert("bob", "new\0pw"s));
  EXPECT_EQ(line("the password holds a NUL byte"), said_);
  EXPECT_EQ(before, read_file(db()));
}

// Administrators' tools that hold the lock on the database (flock) are never raced: while one
// holds it nothing is converted, and a conversion holds it from the read to the rename.
TEST_F(Convert, TheLockOnTheDatabase) {
  build_cdb(db(), {{"alice", kAlice}, {"bob", kBob}});
  const std::string before = read_file(db());
  {
    const int admin = open(db().c_str(), O_RDONLY);
    ASSERT_EQ(0, flock(admin, LOCK_EX));
    EXPECT_FALSE(convert("bob", "new pw"));
    EXPECT_EQ(line("another program holds its lock"), said_);
    EXPECT_EQ(before, read_file(db()));
    EXPECT_EQ(std::vector<std::string>{"passwd.cdb"}, names_in(dir_.path()));
    close(admin);
  }
  static int locked_during_copy;
  locked_during_copy = -1;
  axo::boxkeep::convert_before_replace = [](const char* path) {
    const int admin = open(path, O_RDONLY);
    locked_during_copy = flock(admin, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(admin);
  };
  EXPECT_TRUE(convert("bob", "new pw"));
  EXPECT_EQ(1, locked_during_copy);
  const int after = open(db().c_str(), O_RDONLY);
  EXPECT_EQ(0, flock(after, LOCK_EX | LOCK_NB)) << "the lock outlived the conversion";
  close(after);
}

// A database that is a symbolic link is never replaced by a copy: the link stays, and so does
// the file it names.
TEST_F(Convert, LinkedDatabaseIsNotConverted) {
  TempDir elsewhere;
  const std::string real = elsewhere / "real.cdb";
  build_cdb(real, {{"alice", kAlice}, {"bob", kBob}});
  const std::string before = read_file(real);
  ASSERT_EQ(0, symlink(real.c_str(), db().c_str()));
  EXPECT_FALSE(convert("bob", "new pw"));
  EXPECT_EQ(line("it is a symbolic link"), said_);
  struct stat st;
  ASSERT_EQ(0, lstat(db().c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(before, read_file(real));
  EXPECT_EQ(std::vector<std::string>{"real.cdb"}, names_in(elsewhere.path()));
}

// A stop that arrives during the conversion waits for it: the process ends after the copy is in
// place, and no file with passwords in plain form is left behind.
TEST_F(Convert, StopDuringTheConversion) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    build_cdb(db(), {{"alice", kAlice}, {"bob", kBob}});
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      signal(sig, SIG_DFL);
      static int stop;
      stop = sig;
      axo::boxkeep::convert_before_replace = [](const char*) { kill(getpid(), stop); };
      (void)convert("bob", "new pw");
      _exit(0);
    }
    int status;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig;
    EXPECT_EQ(std::vector<std::string>{"passwd.cdb"}, names_in(dir_.path())) << sig;
    EXPECT_NE(std::string::npos, cdb_dump(db()).find("$0$new pw")) << sig;
  }
}

// Temporary files that a conversion killed outright left behind are removed by the next one;
// those of a process still running, and files of other names, stay.
TEST_F(Convert, StaleTemporaryFilesAreRemoved) {
  build_cdb(db(), {{"alice", kAlice}, {"bob", kBob}});
  const pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(gone, waitpid(gone, nullptr, 0));
  const std::string dead = "passwd.cdb.tmp" + std::to_string(gone) + ".0271006752";
  const std::vector<std::string> kept = {"other.cdb.tmp" + std::to_string(gone) + ".0000000001",
                                         "passwd.cdb.tmp", "passwd.cdb.tmp1.0000000002",
                                         "passwd.cdb.tmp" + std::to_string(gone) + ".x"};
  write_file(dir_ / dead, "alice:$0$apw");
  for (const auto& name : kept) write_file(dir_ / name, "");
  ASSERT_TRUE(convert("bob", "new pw"));
  std::vector<std::string> want = kept;
  want.push_back("passwd.cdb");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, names_in(dir_.path()));
}

}  // namespace
