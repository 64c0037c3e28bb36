// The UCSPI environment: the variable named by PROTO (TCP when unset) and the name asked for.
#include "util/ucspi_getenv.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

// Sets the variables once, then for each case sets or unsets PROTO and compares what the lookup
// returns with the expected value, or with null. The environment belongs to the whole process, so
// PROTO is put in place before every call and removed at the end.
TEST(UcspiGetenv, FollowsProto) {
  setenv("TCPLOCALHOST", "tcp.example", 1);
  setenv("TCPREMOTEIP", "192.0.2.1", 1);
  setenv("SSLLOCALHOST", "ssl.example", 1);
  // The full variable name is 309 characters, so a lookup that cut names at a smaller size would
  // miss it.
  const std::string long_proto(300, 'P');
  setenv((long_proto + "LOCALHOST").c_str(), "long.example", 1);
  const struct {
    const char* proto;  // null: unset
    const char* name;
    const char* expected;  // null: no value
  } cases[] = {
      {nullptr, "LOCALHOST", "tcp.example"},
      {nullptr, "REMOTEIP", "192.0.2.1"},
      {"SSL", "LOCALHOST", "ssl.example"},
      {"SSL", "REMOTEIP", nullptr},
      {"", "LOCALHOST", nullptr},
      {long_proto.c_str(), "LOCALHOST", "long.example"},
      {"TCP", "LOCALHOST", "tcp.example"},
      {nullptr, "NOSUCHTHING", nullptr},
  };
  for (const auto& c : cases) {
    // Unset and empty differ: unset falls back to TCP, empty finds nothing.
    if (c.proto != nullptr) {
      setenv("PROTO", c.proto, 1);
    } else {
      unsetenv("PROTO");
    }
    const char* value = ucspi_getenv(c.name);
    const std::string label = std::string(c.proto ? c.proto : "(unset)") + " " + c.name;
    if (c.expected == nullptr) {
      EXPECT_EQ(nullptr, value) << label;
    } else {
      EXPECT_STREQ(c.expected, value) << label;
    }
  }
  unsetenv("PROTO");
}

}  // namespace
