// A comparison program for tests: reads password, NUL, stored value, NUL per check and answers
// as AXO_FAKE_PWCMP_ANSWER says: a byte value in decimal, "close" (closes its output at the
// first check and reads on to the end), or "exit" (ends at once, reading nothing).
// AXO_FAKE_PWCMP_INPUT names a file that gets every byte read; AXO_FAKE_PWCMP_STATUS one that
// gets the open descriptors and the SIGPIPE disposition at start, and "eof" at the end of input.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

namespace {

void note(const char* name, const std::string& text) {
  const char* path = getenv(name);
  if (path == nullptr) return;
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f << text;
}

std::string open_descriptors() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  while (const dirent* e = readdir(dir))
    if (e->d_name[0] != '.') fds.insert(atoi(e->d_name));
  fds.erase(dirfd(dir));
  closedir(dir);
  std::string list;
  for (int fd : fds) list += (list.empty() ? "" : " ") + std::to_string(fd);
  return list;
}

}  // namespace

int main() {
  const char* answer_text = getenv("AXO_FAKE_PWCMP_ANSWER");
  const std::string mode = answer_text != nullptr ? answer_text : "0";
  if (mode == "exit") return 0;
  struct sigaction sa;
  sigaction(SIGPIPE, nullptr, &sa);
  note("AXO_FAKE_PWCMP_STATUS", "fds " + open_descriptors() + "\nsigpipe " +
                                    (sa.sa_handler == SIG_IGN ? "ignored" : "default") + "\n");

  const char answer = static_cast<char>(atoi(mode.c_str()));
  int nuls = 0;
  char buf[4096];
  ssize_t n;
  while ((n = read(0, buf, sizeof buf)) > 0) {
    note("AXO_FAKE_PWCMP_INPUT", std::string(buf, static_cast<size_t>(n)));
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != 0 || ++nuls < 2) continue;
      nuls = 0;
      if (mode == "close")
        close(1);
      else if (write(1, &answer, 1) != 1)
        return 1;
    }
  }
  note("AXO_FAKE_PWCMP_STATUS", "eof\n");
  return 0;
}
