/*
 * Gives the front tests real modules to ask: a password file that holds tim and an SQLite database
 * that holds ann, each served by its own process. SetUp has to run first, since it fills modules_,
 * the list of both sockets that start_authd hands to the program under test. start returns a
 * program once its socket accepts connections, or null after recording a failure, so callers check
 * the pointer before they use it.
 */
#include "tests/fronts/fronts_fixture.h"

#include <unistd.h>

#include <chrono>
#include <thread>

namespace axo::test {

void Fronts::SetUp() {
  write_file(dir_ / "passwd", std::string("tim:") + kTimPassword + ":5:6:Tim:/home/tim:/bin/sh\n");
  const Outcome db = run({{"sqlite3", dir_ / "accounts.db"},
                          "CREATE TABLE users (name TEXT, domain TEXT, password TEXT);"
                          "INSERT INTO users VALUES ('ann', 'example.org', '" +
                              std::string(kAnnPassword) + "');"});
  ASSERT_EQ(0, db.status) << db.err;
  pwfile_ = std::make_unique<Server>(
      std::vector<std::string>{bin("axo-pwfile-local"), dir_ / "pwfile.sock"},
      std::map<std::string, std::string>{{"AXO_PWFILE_PATH", dir_ / "passwd"}});
  sqlite_ = std::make_unique<Server>(
      std::vector<std::string>{bin("axo-sqlite-local"), dir_ / "sqlite.sock"},
      std::map<std::string, std::string>{
          {"AXO_SQLITE_DATABASE", dir_ / "accounts.db"},
          {"AXO_SQLITE_QUERY",
           "SELECT password, name, 7, 7, '/home/' || name FROM users "
           "WHERE name = $account AND domain = $domain"}});
  ASSERT_TRUE(pwfile_->started()) << pwfile_->errors();
  ASSERT_TRUE(sqlite_->started()) << sqlite_->errors();
  modules_ = "axo-local:" + (dir_ / "pwfile.sock") + ",axo-local:" + (dir_ / "sqlite.sock");
}

bool accepting(const std::string& path, Server* server) {
  // 1000 tries with 10 ms between them give a slow program about ten seconds. One that has exited
  // will not accept any more, so the wait ends at once.
  for (int i = 0; i < 1000; ++i) {
    const int fd = local_connect(path);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    if (!server->running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::unique_ptr<Server> Fronts::start(const std::string& program, const std::string& socket,
                                      std::map<std::string, std::string> env) {
  auto server = std::make_unique<Server>(std::vector<std::string>{bin(program), socket}, env);
  if (!accepting(socket, server.get())) {
    ADD_FAILURE() << program << " does not accept connections: " << server->errors();
    return nullptr;
  }
  return server;
}

std::unique_ptr<Server> Fronts::start_authd(const std::string& socket) {
  // AXO_SASL_LOGIN is left out on purpose of the map: the tests still expect LOGIN, served from
  // PLAIN's list.
  return start("axo-authd", socket,
               {{"AXO_SASL_PLAIN", modules_}, {"AXO_SASL_CRAM_MD5", modules_}});
}

}  // namespace axo::test
