/*
 * Runs the buffered reader over real files in a TempDir for each test: by line, by exact count, as
 * a whole, and on a descriptor from the guarded open. Small buffers make refills fall inside lines
 * and counts, where bytes could be lost or repeated. What comes back is compared with the bytes
 * written, and a str filled by a read is freed by the test itself.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "axo/nub.h"
#include "tests/support/testkit.h"

namespace {

using axo::test::TempDir;
using axo::test::write_file;

// One str is reused for all lines, so each is copied out before the next read. The loop stops on
// the end as well as on an error; only the check for 0 after it tells them apart.
std::vector<std::string> lines_of(const std::string& path, uint32_t bufsize) {
  ibuf b;
  EXPECT_TRUE(ibuf_open(&b, path.c_str(), bufsize));
  std::vector<std::string> lines;
  str line{};
  int r;
  while ((r = ibuf_getstr(&b, &line, '\n')) == 1) lines.emplace_back(line.s, line.len);
  EXPECT_EQ(0, r);
  str_free(&line);
  iobuf_close(&b);
  return lines;
}

TEST(Ibuf, LinesKeepTheirDelimiterAcrossBufferBoundaries) {
  TempDir dir;
  const std::string long_line(100, 'x');
  write_file(dir / "f", "a\n\n" + long_line + "\nlast");
  // A line of 101 bytes cannot fit in a buffer of 1 or 3, so it must be pieced together over
  // several refills.
  for (uint32_t size : {1u, 3u, 0u}) {
    const std::vector<std::string> want = {"a\n", "\n", long_line + "\n", "last"};
    EXPECT_EQ(want, lines_of(dir / "f", size)) << "buffer " << size;
  }
}

TEST(Ibuf, ReadExactAndTell) {
  TempDir dir;
  write_file(dir / "f", "0123456789");
  ibuf b;
  ASSERT_TRUE(ibuf_open(&b, (dir / "f").c_str(), 4));
  char got[7];
  EXPECT_EQ(1, ibuf_read(&b, got, 6));
  EXPECT_EQ("012345", std::string(got, 6));
  // The position counts bytes handed out, not bytes fetched: two fills of four may have read 8,
  // yet it is 6.
  EXPECT_EQ(6u, ibuf_tell(&b));
  EXPECT_EQ(0, ibuf_read(&b, got, 7));  // only four are left
  iobuf_close(&b);
}

TEST(Ibuf, MissingFileAndWholeFile) {
  TempDir dir;
  ibuf b;
  EXPECT_FALSE(ibuf_open(&b, (dir / "none").c_str(), 0));
  EXPECT_EQ(ENOENT, errno);
  str content{};
  EXPECT_FALSE(ibuf_openreadclose((dir / "none").c_str(), &content));
  write_file(dir / "f", std::string("a\0b", 3));
  ASSERT_TRUE(ibuf_openreadclose((dir / "f").c_str(), &content));
  EXPECT_EQ(std::string("a\0b", 3), std::string(content.s, content.len));
  str_free(&content);
}

// Files that someone else controls: only a regular file is opened, and nothing waits on the way.
TEST(Ibuf, OpenRegular) {
  TempDir dir;
  write_file(dir / "file", "content");
  ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0600));
  // The target is relative to the link's own directory, so it names dir/file wherever the test
  // runs.
  ASSERT_EQ(0, symlink("file", (dir / "link").c_str()));
  const struct {
    const char* name;
    std::string path;
    int flags;
    int error;  // 0: opened
  } cases[] = {
      {"regular file", dir / "file", 0, 0},
      {"link to one", dir / "link", 0, 0},
      {"link, not followed", dir / "link", O_NOFOLLOW, ELOOP},
      {"FIFO without a writer", dir / "fifo", 0, EINVAL},
      {"directory", dir.path(), 0, EISDIR},
      {"device", "/dev/null", 0, EINVAL},
      {"missing", dir / "none", 0, ENOENT},
  };
  for (const auto& c : cases) {
    // Cleared so that a code left by the case before cannot pass for this one's.
    errno = 0;
    const int fd = open_regular(c.path.c_str(), c.flags);
    if (c.error == 0) {
      ASSERT_GE(fd, 0) << c.name;
      EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << c.name;
      str content{};
      EXPECT_TRUE(ibuf_fdreadclose(fd, &content)) << c.name;
      EXPECT_EQ("content", std::string(content.s, content.len)) << c.name;
      str_free(&content);
    } else {
      EXPECT_EQ(-1, fd) << c.name;
      EXPECT_EQ(c.error, errno) << c.name;
    }
  }
}

}  // namespace
