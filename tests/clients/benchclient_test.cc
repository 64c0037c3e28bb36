// The benchmark clients: their command lines, the count of authentications they run, and the stop
// at the first failure, against a module that counts its calls.
#include <gtest/gtest.h>

#include "tests/client/client_fixture.h"

namespace {

using namespace axo::test;

// A command-mode module that appends one line per call to NAME.count, keeps the last request in
// NAME.request and answers NAME.response, exiting with its first byte as the command transport
// expects.
class CountingModule {
 public:
  // The script finds its side files through $0, so the client has to run it by the path that
  // path() returns. It also reads .response and .exit on each call, so respond() must come before
  // the first run.
  CountingModule(const TempDir& dir, const std::string& name) : path_(dir / name) {
    write_file(path_,
               "#!/bin/sh\n"
               "echo . >> \"$0.count\"\n"
               "cat > \"$0.request\"\n"
               "cat \"$0.response\"\n"
               "exit \"$(cat \"$0.exit\")\"\n",
               0755);
  }
  const std::string& path() const { return path_; }
  // The cast matters for statuses above 127: where char is signed, a first byte of 200 would be
  // written as -56, which is no exit status the shell can return.
  void respond(const std::string& bytes) const {
    write_file(path_ + ".response", bytes);
    write_file(path_ + ".exit", std::to_string(static_cast<unsigned char>(bytes[0])));
  }
  // Each call appends a dot and a newline, two bytes, so three calls leave six bytes. InvalidCount
  // relies on a count file that was never created reading as 0.
  size_t calls() const { return read_file(path_ + ".count").size() / 2; }
  std::string request() const { return read_file(path_ + ".request"); }

 private:
  std::string path_;
};

TEST(BenchClient, Usage) {
  const std::string v2_usage =
      "\nusage: axo-benchclient count axomodule account domain\n"
      "   or: axo-benchclient count axomodule account domain password\n";
  // The v1 client prints this one text whole, program name included, with no separate reason in
  // front. Its credential list is open-ended, so only the v2 client has a case for too many
  // arguments.
  const std::string v1_usage =
      "axo-v1benchclient: usage: axo-v1benchclient count axomodule account domain credential "
      "[credential ...]\n";
  const struct {
    std::vector<std::string> argv;
    std::string err;
  } cases[] = {
      {{"axo-benchclient", "1", "m", "a"},
       "axo-benchclient: Too few command-line arguments" + v2_usage},
      {{"axo-benchclient"}, "axo-benchclient: Too few command-line arguments" + v2_usage},
      {{"axo-benchclient", "1", "m", "a", "d", "p", "x"},
       "axo-benchclient: Too many command-line arguments" + v2_usage},
      // The argument count is checked before the count itself.
      {{"axo-benchclient", "0", "m", "a", "d", "p", "x"},
       "axo-benchclient: Too many command-line arguments" + v2_usage},
      {{"axo-v1benchclient", "1", "m", "a", "d"}, v1_usage},
      {{"axo-v1benchclient", "1"}, v1_usage},
  };
  for (const auto& c : cases) {
    // The table is const, so a copy takes the full path of the binary. The expected messages keep
    // the bare program name.
    std::vector<std::string> argv = c.argv;
    argv[0] = bin(argv[0]);
    const Outcome o = run({argv});
    EXPECT_EQ(1, o.status) << c.err;
    EXPECT_EQ(c.err, o.err);
    EXPECT_EQ("", o.out);
  }
}

TEST(BenchClient, InvalidCount) {
  TempDir dir;
  CountingModule module(dir, "module");
  module.respond(response2(0, required_facts()));
  for (const char* name : {"axo-benchclient", "axo-v1benchclient"}) {
    // The signed and space-led forms are ones that strtoul would accept, and the last value is
    // 2^64, one more than a 64-bit unsigned count can hold.
    for (const char* count : {"0", "10x", "", "-1", "+3", " 3", "18446744073709551616"}) {
      // Everything but the count is valid and the module would accept, so exit status 1 can only
      // come from the count.
      const Outcome o = run({{bin(name), count, module.path(), "alice", "", "pw"}});
      EXPECT_EQ(1, o.status) << name << " '" << count << "'";
      EXPECT_EQ(std::string(name) + ": Invalid number for count: " + count + "\n", o.err);
      EXPECT_EQ(0u, module.calls()) << name << " '" << count << "'";
    }
  }
}

TEST(BenchClient, RunsExactlyCount) {
  TempDir dir;
  CountingModule v2(dir, "v2");
  v2.respond(response2(0, required_facts()));
  // The domain is empty and the password left out, so the expected request holds one item: type 1,
  // length 17, then the account.
  Outcome o = run({{bin("axo-benchclient"), "3", v2.path(), "alice@example.org", ""},
                   "",
                   {},
                   {"AXO_LOOKUP_SECRET"}});
  EXPECT_EQ(0, o.status) << o.err;
  EXPECT_EQ("", o.out + o.err);
  EXPECT_EQ(3u, v2.calls());
  // The account goes as typed: no domain split off, no password.
  EXPECT_EQ(bytes({2, 0, 1, 17}) + "alice@example.org" + bytes({0}), v2.request());

  CountingModule v1(dir, "v1");
  v1.respond(response1(0, required_facts()));
  o = run({{bin("axo-v1benchclient"), "3", v1.path(), "alice@example.org", "d", "one", "two"}});
  EXPECT_EQ(0, o.status) << o.err;
  EXPECT_EQ("", o.out + o.err);
  EXPECT_EQ(3u, v1.calls());
  // The explicit length keeps the embedded NULs: 1 + 17 + 1 for the account, 2 for the domain, 4
  // for each credential and 1 for the closing NUL make 30.
  EXPECT_EQ(std::string("\1alice@example.org\0d\0one\0two\0\0", 30), v1.request());
}

TEST(BenchClient, StopsAtTheFirstFailure) {
  TempDir dir;
  const struct {
    int status;
    const char* text;
  } cases[] = {{100, "Account unknown or credentials do not match"},
               {7, "Credential missing, or lookup secret missing or wrong"},
               {200, "Unknown error code"}};
  for (const auto& c : cases) {
    const std::string tail =
        ": Authentication failed, error #" + std::to_string(c.status) + " (" + c.text + ")\n";
    // The directory is shared by all cases and count files only grow, so each status gets its own
    // module name; a reused one would show 2 calls in the second case.
    CountingModule v2(dir, "v2-" + std::to_string(c.status));
    v2.respond(response2(c.status, {}));
    // With 1000 runs asked for, a single recorded call proves that the loop ended at the first
    // failure.
    Outcome o = run({{bin("axo-benchclient"), "1000", v2.path(), "alice", "", "pw"}});
    EXPECT_EQ(c.status, o.status);
    EXPECT_EQ("axo-benchclient" + tail, o.err);
    EXPECT_EQ("", o.out);
    EXPECT_EQ(1u, v2.calls()) << c.status;

    CountingModule v1(dir, "v1-" + std::to_string(c.status));
    v1.respond(response1(c.status, {}));
    o = run({{bin("axo-v1benchclient"), "1000", v1.path(), "alice", "", "pw"}});
    EXPECT_EQ(c.status, o.status);
    EXPECT_EQ("axo-v1benchclient" + tail, o.err);
    EXPECT_EQ(1u, v1.calls()) << c.status;
  }
}

}  // namespace
