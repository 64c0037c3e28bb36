// The cdb reader against files made by tinycdb's own tool.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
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

// A database that shrinks or changes under an open reader: a lookup reports a read error (or
// still finds the record), and the process goes on; no signal from a vanished page.
TEST(Cdb, FileChangedUnderTheReader) {
  TempDir dir;
  make_cdb(dir / "db", {{"bob", std::string(5000, 'b')}, {"ann", "a"}});
  const std::string whole = axo::test::read_file(dir / "db");
  const struct {
    const char* name;
    off_t size;
  } cases[] = {{"emptied", 0}, {"cut inside the header", 100}, {"cut inside the records", 3000}};
  for (const auto& c : cases) {
    write_file(dir / "db", whole);
    const int fd = open((dir / "db").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    nub_cdb db;
    ASSERT_EQ(1, nub_cdb_init(&db, fd)) << c.name;
    ASSERT_EQ(0, truncate((dir / "db").c_str(), c.size));
    str key = {}, data = {};
    ASSERT_TRUE(str_copys(&key, "bob"));
    errno = 0;
    EXPECT_EQ(-1, nub_cdb_get(&db, &key, &data)) << c.name;
    EXPECT_NE(0, errno) << c.name;
    // Grown back in place: the same reader reads the records again.
    write_file(dir / "db", whole);
    ASSERT_TRUE(str_copys(&key, "ann"));
    EXPECT_EQ(1, nub_cdb_get(&db, &key, &data)) << c.name;
    EXPECT_EQ("a", text(data)) << c.name;
    nub_cdb_free(&db);
    close(fd);
    str_free(&key);
    str_free(&data);
  }
}

// Hand-made damage: positions and lengths that point outside the file, or a table that loops.
// Every lookup ends with -1 or 0 and allocates no more than the file holds.
TEST(Cdb, DamagedFiles) {
  TempDir dir;
  auto le = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8),
                       static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  };
  auto hash = [](const std::string& key) {
    uint32_t h = 5381;
    for (unsigned char c : key) h = ((h << 5) + h) ^ c;
    return h;
  };
  const uint32_t h = hash("k");
  // A header whose entry for "k" points at a table of `slots` slots, the other entries at empty
  // tables; then one record and the table's slots as given.
  auto file = [&](uint32_t table_pos, uint32_t slots, const std::string& table,
                  const std::string& record) {
    std::string header;
    for (uint32_t i = 0; i < 256; ++i)
      header += i == (h & 255) ? le(table_pos) + le(slots) : le(table_pos) + le(0);
    return header + record + table;
  };
  const std::string record = le(1) + le(1) + "kv";
  const uint32_t table = 2048 + 10;
  const struct {
    const char* name;
    std::string content;
    int result;
  } cases[] = {
      {"sound", file(table, 1, le(h) + le(2048), record), 1},
      {"table past the end", file(table, 1000, le(h) + le(2048), record), -1},
      {"table position past the end", file(1 << 30, 2, "", record), -1},
      {"slot count that wraps the position", file(table, 0x40000000, le(h) + le(2048), record), -1},
      {"record past the end", file(table, 1, le(h) + le(1 << 30), record), -1},
      {"data length past the end", file(table, 1, le(h) + le(2048), le(1) + le(0xfffffff0) + "k"),
       -1},
      {"every slot taken, none matching", file(table, 2, le(h + 256) + le(2048) + le(h + 512) +
                                                               le(2048), record), 0},
      {"every slot the key's hash, no match",
       file(table, 3, le(h) + le(2048) + le(h) + le(2048) + le(h) + le(2048),
            le(1) + le(1) + "xv"),
       0},
  };
  // Read where it lies, and from a copy in memory: the same bounds hold for both.
  for (auto start : {nub_cdb_init, nub_cdb_load}) {
    for (const auto& c : cases) {
      write_file(dir / "db", c.content);
      const int fd = open((dir / "db").c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      nub_cdb db;
      ASSERT_EQ(1, start(&db, fd)) << c.name;
      str key = {}, data = {};
      ASSERT_TRUE(str_copys(&key, "k"));
      EXPECT_EQ(c.result, nub_cdb_get(&db, &key, &data)) << c.name;
      if (c.result == 1) {
        EXPECT_EQ("v", text(data)) << c.name;
      }
      nub_cdb_free(&db);
      close(fd);
      str_free(&key);
      str_free(&data);
    }
  }
}

// A reader on a copy answers from the file as it was when it started, whatever happens to the
// file afterwards; a file cut before the copy is refused.
TEST(Cdb, LoadedCopyOutlivesTheFile) {
  TempDir dir;
  make_cdb(dir / "db", {{"bob", std::string(5000, 'b')}, {"ann", "a"}});
  const int fd = open((dir / "db").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  nub_cdb db;
  ASSERT_EQ(1, nub_cdb_load(&db, fd));
  ASSERT_EQ(0, truncate((dir / "db").c_str(), 100));
  str key = {}, data = {};
  ASSERT_TRUE(str_copys(&key, "bob"));
  EXPECT_EQ(1, nub_cdb_get(&db, &key, &data));
  EXPECT_EQ(std::string(5000, 'b'), text(data));
  nub_cdb_free(&db);
  errno = 0;
  EXPECT_EQ(0, nub_cdb_load(&db, fd));
  EXPECT_EQ(EPROTO, errno);
  close(fd);
  str_free(&key);
  str_free(&data);
}

}  // namespace
