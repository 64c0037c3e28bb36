#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "axo/nub.h"
#include "tests/support/testkit.h"

namespace {

using axo::test::TempDir;
using axo::test::write_file;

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

}  // namespace
