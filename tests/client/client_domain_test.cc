// The UCSPI local host name: the variable that PROTO names, followed by LOCALHOST.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "axo/client.h"

namespace {

TEST(ClientDomain, FollowsProto) {
  setenv("TCPLOCALHOST", "tcp.example", 1);
  setenv("SSLLOCALHOST", "ssl.example", 1);
  // A name this long would overrun or be cut by a small fixed buffer in the lookup.
  const std::string long_proto(300, 'P');
  setenv((long_proto + "LOCALHOST").c_str(), "long.example", 1);
  const struct {
    const char* proto;  // null: unset
    // null: the call must return null
    const char* expected;
  } cases[] = {
      {nullptr, "tcp.example"}, {"SSL", "ssl.example"}, {long_proto.c_str(), "long.example"},
      {"TCP", "tcp.example"},   {"NONE", nullptr},      {"", nullptr}};
  // An unset PROTO falls back to TCP, whereas an empty one gives null, as does NONE, for which no
  // variable is set here.
  for (const auto& c : cases) {
    if (c.proto != nullptr) {
      setenv("PROTO", c.proto, 1);
    } else {
      unsetenv("PROTO");
    }
    const char* domain = axo_client_ucspi_domain();
    if (c.expected == nullptr) {
      EXPECT_EQ(nullptr, domain) << (c.proto ? c.proto : "unset");
    } else {
      EXPECT_STREQ(c.expected, domain) << (c.proto ? c.proto : "unset");
    }
  }
  // TCPLOCALHOST is still set, so null here shows that a named protocol without its variable does
  // not fall back to TCP.
  unsetenv("SSLLOCALHOST");
  setenv("PROTO", "SSL", 1);
  EXPECT_EQ(nullptr, axo_client_ucspi_domain());
}

}  // namespace
