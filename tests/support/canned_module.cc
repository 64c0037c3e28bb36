// canned-module: a command-mode module that answers what its test prepared, in files named
// after the name it was started by (beside it, or in $AXO_FAKE_DIR when the name has no slash):
//   NAME.response  the bytes to write (absent: nothing is written)
//   NAME.echo      present: the request's random-byte count and bytes are put after byte 0
//   NAME.exit      the exit status (default: byte 0 of what is written, or 0)
//   NAME.signal    a signal to end by once the response is written
// and records what it saw: NAME.request (the bytes received), NAME.fds (its open descriptors),
// NAME.sigpipe ("ignored" or "default"), NAME.argv (its arguments, one per line), NAME.probe
// (the value of AXO_FAKE_PROBE, when set).
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string base;

bool slurp(const std::string& suffix, std::string* content) {
  std::ifstream f(base + suffix, std::ios::binary);
  if (!f) return false;
  content->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

void record(const std::string& suffix, const std::string& content) {
  std::ofstream(base + suffix, std::ios::binary) << content;
}

std::string open_fds() {
  std::string list;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(dir)) continue;
    list += std::string(list.empty() ? "" : " ") + e->d_name;
  }
  closedir(dir);
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = argv[0];
  const char* dir = getenv("AXO_FAKE_DIR");
  base = name.find('/') != std::string::npos ? name : std::string(dir ? dir : ".") + "/" + name;

  const std::string fds = open_fds();
  std::string request;
  char buf[4096];
  ssize_t n;
  while ((n = read(0, buf, sizeof buf)) > 0) request.append(buf, static_cast<size_t>(n));
  record(".request", request);
  record(".fds", fds);
  struct sigaction sa;
  sigaction(SIGPIPE, nullptr, &sa);
  record(".sigpipe", sa.sa_handler == SIG_IGN ? "ignored" : "default");
  std::string args;
  for (int i = 0; i < argc; ++i) args += std::string(argv[i]) + "\n";
  record(".argv", args);
  if (const char* probe = getenv("AXO_FAKE_PROBE")) record(".probe", probe);

  std::string response, text;
  const bool respond = slurp(".response", &response);
  if (respond && slurp(".echo", &text) && !response.empty()) {
    const size_t count = request.size() >= 2 ? static_cast<unsigned char>(request[1]) : 0;
    const size_t avail = request.size() >= 2 ? request.size() - 2 : 0;
    const size_t echoed = count < avail ? count : avail;
    response.insert(1, std::string(1, static_cast<char>(echoed)) + request.substr(2, echoed));
  }
  int status = respond && !response.empty() ? static_cast<unsigned char>(response[0]) : 0;
  if (slurp(".exit", &text)) status = atoi(text.c_str());
  for (size_t done = 0; done < response.size();) {
    const ssize_t w = write(1, response.data() + done, response.size() - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  if (slurp(".signal", &text)) {
    signal(atoi(text.c_str()), SIG_DFL);
    raise(atoi(text.c_str()));
  }
  return status;
}
