// The request decoder: request bytes to credentials or a status, both protocol versions.
#include "module/module_decode.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/support/testkit.h"

namespace {

using axo::test::bytes;
using Slots = std::map<unsigned, std::string>;

// Copies each value the decoder hands over into `slots` under its slot number. A second value for
// the same slot overwrites the first, which is how the "later item replaces" case can see the
// order of the calls.
int decode(const std::string& req, Slots* slots, bool secret_mode = false) {
  return axo::module::decode_request(
      std::span(reinterpret_cast<const unsigned char*>(req.data()), req.size()), secret_mode,
      [&](unsigned slot, std::string_view value) {
        (*slots)[slot] = std::string(value);
        // Zero tells the decoder that the value was stored; a nonzero answer would turn the result
        // into ERR_IO.
        return 0;
      });
}

// In version 2 a zero where an item could start is not by itself the end. {2, 0, 0, 1, 'q', 0} has
// four bytes left after the random count, so they are read as item 0 of length 1. In {2, 0, 1, 1,
// 'a', 0, 7} only two bytes are left after the item, so the 0 ends the request and the 7 is
// ignored.
TEST(RequestDecode, Valid) {
  const struct {
    const char* name;
    std::string bytes;
    bool secret_mode;
    // The complete expected contents: a slot filled without being listed here fails the case too.
    Slots slots;
  } cases[] = {
      {"v2 shortest", bytes({2, 0, 0}), false, {}},
      {"v2 account and password",
       bytes({2, 0, 1, 4, 'r', 'o', 'o', 't', 3, 2, 'p', 'w', 0}),
       false,
       {{1, "root"}, {3, "pw"}}},
      {"v2 random bytes skipped", bytes({2, 3, 1, 0, 9, 1, 1, 'a', 0}), false, {{1, "a"}}},
      {"v2 later item replaces", bytes({2, 0, 3, 1, 'x', 3, 1, 'y', 0}), false, {{3, "y"}}},
      {"v2 item above 7 skipped", bytes({2, 0, 9, 2, 'z', 'z', 1, 1, 'a', 0}), false, {{1, "a"}}},
      {"v2 item 0 kept in slot 0", bytes({2, 0, 0, 1, 'q', 0}), false, {{0, "q"}}},
      {"v2 empty value", bytes({2, 0, 2, 0, 0}), false, {{2, ""}}},
      {"v2 NUL inside a value",
       bytes({2, 0, 3, 3, 'a', 0, 'b', 0}),
       false,
       {{3, std::string("a\0b", 3)}}},
      {"v2 one byte after the end ignored", bytes({2, 0, 1, 1, 'a', 0, 7}), false, {{1, "a"}}},
      {"v1 account only", bytes({1, 'a', 0, 0, 0}), false, {{1, "a"}}},
      {"v1 empty account stored", bytes({1, 0, 0, 0}), false, {{1, ""}}},
      {"v1 domain and password",
       bytes({1, 'a', 0, 'd', 0, 'p', 0, 0}),
       false,
       {{1, "a"}, {2, "d"}, {3, "p"}}},
      {"v1 third string is the secret in lookup mode",
       bytes({1, 'a', 0, 0, 's', 0, 0}),
       true,
       {{1, "a"}, {4, "s"}}},
      {"v1 last byte not examined", bytes({1, 'a', 0, 0, 'x'}), false, {{1, "a"}}},
  };
  for (const auto& c : cases) {
    Slots slots;
    EXPECT_EQ(0, decode(c.bytes, &slots, c.secret_mode)) << c.name;
    EXPECT_EQ(c.slots, slots) << c.name;
  }
}

// Only the status is compared, so the table says nothing about values handed over before the fault
// is found. {2, 1, 'r'} differs from {2, 5, 1, 0} in that its random count is within the data but
// leaves no byte for the final 0.
TEST(RequestDecode, Malformed) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"v0", bytes({0, 0, 0})},
      {"v3", bytes({3, 0, 0})},
      {"v2 two bytes", bytes({2, 0})},
      {"v2 random past end", bytes({2, 5, 1, 0})},
      {"v2 random fills all", bytes({2, 1, 'r'})},
      {"v2 value past end", bytes({2, 0, 1, 9, 'a', 'b', 0})},
      {"v2 no final 0", bytes({2, 0, 1, 1, 'a'})},
      {"v2 final byte not 0", bytes({2, 0, 1, 1, 'a', 5})},
      {"v2 two bytes left after items", bytes({2, 0, 1, 1, 'a', 5, 6})},
      {"v1 version only", bytes({1})},
      {"v1 account without NUL", bytes({1, 'a'})},
      {"v1 no domain NUL", bytes({1, 'a', 0, 'd'})},
      {"v1 nothing after domain", bytes({1, 'a', 0, 0})},
      {"v1 two credentials", bytes({1, 'a', 0, 'd', 0, 'p', 'w', 0, 'x', 0, 0})},
      {"v1 credential without NUL", bytes({1, 'a', 0, 0, 'p', 'w'})},
  };
  for (const auto& c : cases) {
    Slots slots;
    EXPECT_EQ(ERR_BAD_CLIENT_DATA, decode(c.bytes, &slots)) << c.name;
  }
}

// The request is well-formed, so the error can only come from the callback. Its answer of 1 must
// come out as ERR_IO.
TEST(RequestDecode, StoreFailureIsIoError) {
  const std::string req = bytes({2, 0, 1, 1, 'a', 0});
  const int status = axo::module::decode_request(
      std::span(reinterpret_cast<const unsigned char*>(req.data()), req.size()), false,
      [](unsigned, std::string_view) { return 1; });
  EXPECT_EQ(ERR_IO, status);
}

}  // namespace
