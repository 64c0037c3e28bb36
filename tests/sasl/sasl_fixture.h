// What the SASL library's tests share: an environment of AXO_SASL_* variables set for one test,
// an exchange driven to its end, and a fake module that records the request each check sends.
#ifndef AXO_TESTS_SASL_SASL_FIXTURE_H
#define AXO_TESTS_SASL_SASL_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "axo/protocol.h"
#include "axo/sasl.h"
#include "tests/client/client_fixture.h"

namespace axo::test {

// The variables the library reads, unset before every test and restored after.
inline const char* const kSaslVariables[] = {
    "AXO_SASL_PLAIN", "AXO_SASL_LOGIN",          "AXO_SASL_CRAM_MD5", "PROTO",
    "TCPLOCALHOST",   "AXO_ACCOUNT_SPLIT_CHARS", "AXO_LOOKUP_SECRET"};

inline std::string text(const str& s) { return s.s == nullptr ? "" : std::string(s.s, s.len); }

inline str bytes_of(const std::string& s) {
  str out = {};
  EXPECT_EQ(1, str_copyb(&out, s.data(), static_cast<uint32_t>(s.size())));
  return out;
}

class SaslTest : public ::testing::Test {
 protected:
  SaslTest() {
    for (const char* name : kSaslVariables) {
      if (const char* v = getenv(name)) saved_[name] = v;
      unsetenv(name);
    }
  }
  ~SaslTest() override {
    sasl_end(&ex_);
    str_free(&challenge_);
    for (const char* name : kSaslVariables) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

  // Sets the variables (and unsets every other one the library reads), then runs sasl_init.
  void init(const std::map<std::string, std::string>& env) {
    for (const char* name : kSaslVariables) unsetenv(name);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    ASSERT_EQ(1, sasl_init(&ex_));
  }

  // The names of the enabled mechanisms, in list order.
  static std::vector<std::string> listed() {
    std::vector<std::string> names;
    for (const sasl_mechanism* m = sasl_mechanisms; m != nullptr; m = m->next)
      names.push_back(m->name);
    return names;
  }

  // One exchange: starts `mechanism` with `initial` (none when nullopt), then answers each
  // challenge with the next of `responses` while the result is SASL_CONTINUE. The challenges seen
  // are stored in challenges_. Returns the last result: SASL_CONTINUE when the responses ran out,
  // with the last challenge in challenges_ too.
  int exchange(const std::string& mechanism, std::optional<std::string> initial,
               const std::vector<std::string>& responses) {
    challenges_.clear();
    str first = {};
    if (initial) first = bytes_of(*initial);
    int r = sasl_start(&ex_, mechanism.c_str(), initial ? &first : nullptr, &challenge_);
    str_free(&first);
    for (const std::string& response : responses) {
      if (r != SASL_CONTINUE) break;
      challenges_.push_back(text(challenge_));
      str answer = bytes_of(response);
      r = ex_.step(&ex_, &answer, &challenge_);
      str_free(&answer);
    }
    if (r == SASL_CONTINUE) challenges_.push_back(text(challenge_));
    return r;
  }

  sasl_exchange ex_ = {};
  str challenge_ = {};
  std::vector<std::string> challenges_;
  TempDir dir_;

 private:
  std::map<std::string, std::string> saved_;
};

}  // namespace axo::test

#endif
