// The cdb reader against files made by tinycdb's own tool.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "axo/nub.h"
#include "tests/support/cdbtool.h"
#include "tests/support/testkit.h"

namespace {

using axo::test::make_cdb;
using axo::test::TempDir;
using axo::test::write_file;

std::string text(const str& s) { return std::string(s.s, s.len); }

TEST(Cdb, Lookups) {
  TempDir dir;
  const std::string nul_key("!joe\0", 5);
  make_cdb(dir / "db", {{"plain", "value"},
                        {nul_key, std::string("u\0"
                                              "1\0",
                                              4)},
                        {"twice", "first"},
                        {"twice", "second"},
                        {"empty", ""}});
  const int fd = open((dir / "db").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  nub_cdb c;
  ASSERT_EQ(1, nub_cdb_init(&c, fd));
  const struct {
    std::string key;
    int result;
    std::string data;
  } cases[] = {{"plain", 1, "value"},
               {nul_key, 1,
                std::string("u\0"
                            "1\0",
                            4)},
               {"!joe", 0, "untouched"},
               {"twice", 1, "first"},
               {"empty", 1, ""},
               {"", 0, "untouched"}};
  str key = {}, data = {};
  for (const auto& c2 : cases) {
    ASSERT_TRUE(str_copyb(&key, c2.key.data(), c2.key.size()));
    ASSERT_TRUE(str_copys(&data, "untouched"));
    EXPECT_EQ(c2.result, nub_cdb_get(&c, &key, &data)) << c2.key;
    EXPECT_EQ(c2.data, text(data)) << c2.key;
  }
  // The key and the data may be one string, as a caller reusing one buffer has them.
  ASSERT_TRUE(str_copys(&key, "plain"));
  EXPECT_EQ(1, nub_cdb_get(&c, &key, &key));
  EXPECT_EQ("value", text(key));
  nub_cdb_free(&c);
  nub_cdb_free(&c);
  close(fd);
  str_free(&key);
  str_free(&data);
}

TEST(Cdb, NotACdbFileIsRefused) {
  TempDir dir;
  write_file(dir / "short", "not a database");
  const int fd = open((dir / "short").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  nub_cdb c;
  errno = 0;
  EXPECT_EQ(0, nub_cdb_init(&c, fd));
  EXPECT_EQ(EPROTO, errno);
  close(fd);
}

}  // namespace
