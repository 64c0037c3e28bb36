/*
 * Lays out a qmail tree on disk and runs test bodies in forked children, each of which hands one
 * string back through a pipe. Files that a body writes stay for later children, while variables
 * and library state that it sets end with its process.
 */
#include "tests/qmail/qmail_fixture.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace axo::test {

QmailRoot::QmailRoot() {
  std::filesystem::create_directories(dir_ / "control");
  std::filesystem::create_directories(dir_ / "users");
}

void QmailRoot::control(const std::string& name, const std::string& content) const {
  write_file(dir_ / ("control/" + name), content);
}

void QmailRoot::users(const CdbRecords& records) const { make_cdb(dir_ / "users/cdb", records); }

std::string QmailRoot::home(const std::string& name,
                            const std::map<std::string, std::string>& dotfiles) const {
  const std::string home = dir_ / ("home/" + name);
  std::filesystem::create_directories(home);
  chmod(home.c_str(), 0755);
  for (const auto& [suffix, content] : dotfiles) write_file(home + "/.qmail" + suffix, content);
  return home;
}

std::string user_record(const std::string& user, const std::string& uid, const std::string& gid,
                        const std::string& home, const std::string& dash, const std::string& ext) {
  std::string r;
  // Five fields end in a NUL; ext runs to the end of the record without one.
  for (const std::string* f : {&user, &uid, &gid, &home, &dash}) {
    r += *f;
    r += '\0';
  }
  return r + ext;
}

std::string in_child(const std::map<std::string, std::string>& env,
                     const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    const std::string out = body();
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) _exit(1);
      done += static_cast<size_t>(n);
    }
    // _exit skips the exit handlers and stdio buffers that fork copied from the parent.
    _exit(0);
  }
  // With its own write end open, the parent would never read end of file.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waiting comes after reading: a child with more output than the pipe holds would otherwise
  // block for ever.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "child died";
}

}  // namespace axo::test
