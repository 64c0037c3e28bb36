// The answer cache in the running servers: the local-socket and UDP builds answer from it and say
// so in the log, SIGHUP empties it, bad settings stop the start, a password file's change is seen
// after the time to live, and no password stays in the server's memory.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "axo/protocol.h"
#include "tests/module/server_harness.h"

namespace axo::test {
namespace {

// A server of either build of a module, with requests sent the way its transport carries them.
class Running {
 public:
  // `program` is the path of the command-mode build; the server is its -local or -udp sibling.
  Running(const std::string& program, bool udp, std::map<std::string, std::string> env)
      : udp_(udp) {
    std::vector<std::string> argv = {program + (udp ? "-udp" : "-local")};
    if (udp) {
      port_ = free_udp_port();
      argv.insert(argv.end(), {"127.0.0.1", std::to_string(port_)});
    } else {
      argv.push_back(dir_ / "sock");
    }
    server_ = std::make_unique<Server>(argv, env);
    EXPECT_TRUE(server_->started()) << server_->errors();
  }
  std::string exchange(const std::string& request) {
    if (!udp_) return local_exchange(dir_ / "sock", request);
    client_.send(port_, request);
    return client_.receive().value_or("");
  }
  Server& server() { return *server_; }
  std::string path() const { return dir_ / "sock"; }

 private:
  bool udp_;
  TempDir dir_;
  uint16_t port_ = 0;
  UdpClient client_;
  std::unique_ptr<Server> server_;
};

const std::map<std::string, std::string> kCacheOn = {{"AXO_CACHE_TTL", "3600"},
                                                     {"AXO_CACHE_NEGATIVE_TTL", "3600"}};

TEST(CacheServers, AnswerFromTheCacheLogItAndForgetAtSighup) {
  for (bool udp : {false, true}) {
    const char* name = udp ? "udp" : "local";
    Running s(test_bin("axo-fakeserve"), udp, kCacheOn);
    // The random bytes differ from request to request, as the UDP client sends them.
    const auto login = [](const std::string& random, const std::string& pw) {
      return v2_request(random, {{1, "alice"}, {2, "example.com"}, {3, pw}});
    };
    EXPECT_EQ(fake_success("alice", "\x01\x02", "example.com"), s.exchange(login("\x01\x02", "pw")))
        << name;
    EXPECT_EQ(fake_success("alice", "\x03\x04\x05", "example.com"),
              s.exchange(login("\x03\x04\x05", "pw")))
        << name;
    EXPECT_EQ(v2_response(ERR_PERMANENT, "\x06", {}), s.exchange(login("\x06", "bad"))) << name;
    EXPECT_EQ(v2_response(ERR_PERMANENT, "", {}), s.exchange(login("", "bad"))) << name;
    // Failures never come from the cache.
    EXPECT_EQ(v2_response(ERR_NO_CREDENTIAL, "", {}), s.exchange(v2_request("", {{1, "bob"}})));
    EXPECT_EQ(v2_response(ERR_NO_CREDENTIAL, "", {}), s.exchange(v2_request("", {{1, "bob"}})));
    ASSERT_EQ(0, kill(s.server().pid(), SIGHUP));
    EXPECT_EQ(fake_success("alice", "", "example.com"), s.exchange(login("", "pw"))) << name;
    EXPECT_EQ(fake_success("alice", "", "example.com"), s.exchange(login("", "pw"))) << name;
    EXPECT_TRUE(s.server().running()) << name;
    EXPECT_EQ(
        "Starting.\n"
        "+ alice@example.com\n"
        "+ alice@example.com (cached)\n"
        "- alice@example.com\n"
        "- alice@example.com (cached)\n"
        "? bob\n"
        "? bob\n"
        "+ alice@example.com\n"
        "+ alice@example.com (cached)\n",
        s.server().log())
        << name;
  }
}

TEST(CacheServers, EachWorkerKeepsItsOwnCacheAndSighupEmptiesEveryOne) {
  Running s(test_bin("axo-fakeserve"), false,
            {{"AXO_WORKERS", "2"}, {"AXO_CACHE_TTL", "3600"}, {"AXO_LOCAL_TIMEOUT", "10000"}});
  const std::string req = v2_request("", {{1, "alice"}, {3, "pw"}});
  // A login held open keeps one worker busy, so the other answers the next one: each pair of
  // logins is answered by both workers.
  const auto pair = [&] {
    const int held = local_connect(s.path());
    ASSERT_GE(held, 0);
    ASSERT_EQ(static_cast<ssize_t>(req.size()), write(held, req.data(), req.size()));
    EXPECT_EQ(fake_success("alice"), s.exchange(req));
    shutdown(held, SHUT_WR);
    EXPECT_EQ(fake_success("alice"), read_all(held));
    close(held);
  };
  // The lines of the log from the `from`th on that did not come from the cache, and all of them.
  const auto misses = [&](size_t from, size_t* lines) {
    std::istringstream log(s.server().log());
    size_t n = 0, count = 0;
    for (std::string line; std::getline(log, line);) {
      if (line.empty() || line[0] != '+') continue;
      if (n++ >= from && line.find(" (cached)") == std::string::npos) ++count;
    }
    if (lines != nullptr) *lines = n;
    return count;
  };
  pair();
  pair();
  size_t lines = 0;
  EXPECT_EQ(2u, misses(0, &lines));  // one miss in each worker, then hits
  ASSERT_EQ(4u, lines);

  ASSERT_EQ(0, kill(s.server().pid(), SIGHUP));
  // The supervisor hands the signal on in its own time: logins go on until both workers were
  // seen to start afresh, and no worker ever does so twice.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (misses(4, nullptr) < 2 && std::chrono::steady_clock::now() < deadline) pair();
  EXPECT_EQ(2u, misses(4, &lines));
  pair();
  EXPECT_EQ(2u, misses(4, nullptr));
  EXPECT_TRUE(s.server().running());
}

TEST(CacheServers, WithoutSettingsNothingIsCached) {
  Running s(test_bin("axo-fakeserve"), false, {});
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(fake_success("alice"), s.exchange(v2_request("", {{1, "alice"}, {3, "pw"}})));
  EXPECT_EQ("Starting.\n+ alice\n+ alice\n", s.server().log());
}

TEST(CacheServers, InvalidSettingsAreAUsageError) {
  const struct {
    std::map<std::string, std::string> env;
    const char* message;
  } cases[] = {
      {{{"AXO_CACHE_TTL", "10m"}},
       "AXO_CACHE_TTL must be a number of seconds from 0 to 2147483647"},
      {{{"AXO_CACHE_TTL", "-1"}}, "AXO_CACHE_TTL must be a number of seconds from 0 to 2147483647"},
      {{{"AXO_CACHE_TTL", "60"}, {"AXO_CACHE_NEGATIVE_TTL", ""}},
       "AXO_CACHE_NEGATIVE_TTL must be a number of seconds from 0 to 2147483647"},
      {{{"AXO_CACHE_TTL", "60"}, {"AXO_CACHE_SIZE", "0"}},
       "AXO_CACHE_SIZE must be a number of entries from 1 to 1000000"},
      // Checked also while the cache is off, so that a typo never goes unnoticed.
      {{{"AXO_CACHE_SIZE", "ten"}}, "AXO_CACHE_SIZE must be a number of entries from 1 to 1000000"},
  };
  TempDir dir;
  for (const auto& c : cases)
    for (const auto& argv :
         {std::vector<std::string>{test_bin("axo-fakeserve-local"), dir / "sock"},
          std::vector<std::string>{test_bin("axo-fakeserve-udp"), "127.0.0.1",
                                   std::to_string(free_udp_port())}}) {
      Command command{argv};
      command.set = c.env;
      const Outcome o = run(command);
      EXPECT_EQ(1, o.status) << argv[0] << " " << c.message;
      EXPECT_EQ(std::string("axo-fakeserve: usage: ") + c.message + "\n", o.err) << argv[0];
      EXPECT_EQ("", o.out) << argv[0];
      EXPECT_EQ(-1, access((dir / "sock").c_str(), F_OK));
    }
}

TEST(CacheServers, APasswordFileChangeIsSeenAfterTheTtlOrAtSighup) {
  TempDir dir;
  const std::string passwd = dir / "passwd";
  const auto set_password = [&](const std::string& pw) {
    write_file(passwd + ".new", "user:" + pw + ":1000:1000:User:/home/user:/bin/sh\n");
    ASSERT_EQ(0, rename((passwd + ".new").c_str(), passwd.c_str()));
  };
  const auto status = [](Running& s, const std::string& pw) {
    const std::string r = s.exchange(v2_request("", {{1, "user"}, {3, pw}}));
    return r.empty() ? -1 : static_cast<unsigned char>(r[0]);
  };

  // A long time to live: the old password stands until SIGHUP.
  set_password("old");
  {
    Running s(bin("axo-pwfile"), false,
              {{"AXO_PWFILE_PATH", passwd},
               {"AXO_CACHE_TTL", "3600"},
               {"AXO_CACHE_NEGATIVE_TTL", "3600"}});
    EXPECT_EQ(0, status(s, "old"));
    EXPECT_EQ(ERR_PERMANENT, status(s, "new"));
    set_password("new");
    EXPECT_EQ(0, status(s, "old"));
    EXPECT_EQ(ERR_PERMANENT, status(s, "new"));
    ASSERT_EQ(0, kill(s.server().pid(), SIGHUP));
    EXPECT_EQ(ERR_PERMANENT, status(s, "old"));
    EXPECT_EQ(0, status(s, "new"));
  }

  // A time to live of one second: once it is over, the file speaks again.
  set_password("old");
  {
    Running s(bin("axo-pwfile"), false, {{"AXO_PWFILE_PATH", passwd}, {"AXO_CACHE_TTL", "1"}});
    EXPECT_EQ(0, status(s, "old"));
    set_password("new");
    EXPECT_EQ(0, status(s, "new"));  // a new password is another key: never blocked
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(ERR_PERMANENT, status(s, "old"));
    EXPECT_EQ(0, status(s, "new"));
  }
}

// Which of `needles` the writable memory of the process holds; nullopt when it may not be read.
// Mappings larger than any heap of these servers (a sanitizer's shadow) are left out.
std::optional<std::vector<bool>> memory_holds(pid_t pid, const std::vector<std::string>& needles) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return std::nullopt;
  std::vector<bool> found(needles.size());
  std::string line, chunk;
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    char perms[5] = {0};
    if (sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) continue;
    if (perms[0] != 'r' || perms[1] != 'w' || end - start > (256ul << 20)) continue;
    chunk.assign(end - start, '\0');
    const ssize_t n = pread(mem, chunk.data(), chunk.size(), static_cast<off_t>(start));
    if (n <= 0) continue;
    chunk.resize(static_cast<size_t>(n));
    for (size_t i = 0; i < needles.size(); ++i)
      if (chunk.find(needles[i]) != std::string::npos) found[i] = true;
  }
  close(mem);
  return found;
}

TEST(CacheServers, NoPasswordStaysInTheServersMemory) {
  TempDir dir;
  // The file holds a hash, so the password itself reaches the server only in the request.
  const std::string right = "Kq7-unusual-password", wrong = "Zr4-unusual-wrong-one";
  const Outcome hash = run(Command{{"mkpasswd", "-m", "yescrypt", right}});
  ASSERT_EQ(0, hash.status) << hash.err;
  write_file(dir / "passwd", "user:" + hash.out.substr(0, hash.out.find('\n')) +
                                 ":1000:1000::/home/user:/bin/sh\n");
  for (bool udp : {false, true}) {
    Running s(bin("axo-pwfile"), udp,
              {{"AXO_PWFILE_PATH", dir / "passwd"},
               {"AXO_PWFILE_PWCMP", "crypt"},
               {"AXO_CACHE_TTL", "3600"},
               {"AXO_CACHE_NEGATIVE_TTL", "3600"}});
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(0, s.exchange(v2_request("\x01", {{1, "user"}, {3, right}}))[0]);
      EXPECT_EQ(ERR_PERMANENT, s.exchange(v2_request("\x02", {{1, "user"}, {3, wrong}}))[0]);
    }
    EXPECT_NE(std::string::npos, s.server().log().find("- user (cached)"));
    // The account's facts are on the heap, so a scan that reaches it finds the home directory.
    const auto held =
        memory_holds(s.server().pid(), {"/home/user", right.substr(0, 8), wrong.substr(0, 8)});
    if (!held) GTEST_SKIP() << "the server's memory may not be read here: " << strerror(errno);
    EXPECT_TRUE((*held)[0]);
    EXPECT_FALSE((*held)[1]) << (udp ? "udp" : "local");
    EXPECT_FALSE((*held)[2]) << (udp ? "udp" : "local");
  }
}

}  // namespace
}  // namespace axo::test
