// The long-running servers hold every password they check: they may not be dumped (no core file;
// no other process of their user may trace them or read their memory) and their core size limit
// is 0. Read from outside, as another process sees them: the /proc entries of a process that may
// not be dumped belong to root, so the servers run under an ordinary identity here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "tests/module/server_harness.h"

namespace axo::test {
namespace {

// The value of the line of /proc/PID/`file` that starts with `label`, with its blanks squeezed.
std::string proc_line(pid_t pid, const std::string& file, const std::string& label) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/" + file));
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, label.size(), label) != 0) continue;
    std::istringstream words(line.substr(label.size()));
    std::string word, squeezed;
    while (words >> word) squeezed += (squeezed.empty() ? "" : " ") + word;
    return squeezed;
  }
  return "(no " + label + ")";
}

TEST(ServerMemory, NotDumpableAndNoCoreFile) {
  std::vector<std::string> as_user;
  uid_t uid = geteuid();
  if (uid == 0) {
    as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    uid = 65534;
  }
  TempDir dir;
  // Where an unprivileged server may create its socket.
  const std::string run = dir / "run";
  ASSERT_EQ(0, mkdir(run.c_str(), 0777));
  ASSERT_EQ(0, chmod(run.c_str(), 0777));
  const std::vector<std::vector<std::string>> servers = {
      {test_bin("axo-fakeserve-local"), run + "/sock"},
      {test_bin("axo-fakeserve-udp"), "127.0.0.1", std::to_string(free_udp_port())}};
  for (const auto& argv : servers) {
    std::vector<std::string> command = as_user;
    command.insert(command.end(), argv.begin(), argv.end());
    Server server(command);
    ASSERT_TRUE(server.started()) << argv[0] << server.errors();
    const std::string id = std::to_string(uid);
    ASSERT_EQ(id + " " + id + " " + id + " " + id, proc_line(server.pid(), "status", "Uid:"))
        << argv[0];
    struct stat st;
    ASSERT_EQ(0, stat(("/proc/" + std::to_string(server.pid()) + "/status").c_str(), &st));
    EXPECT_EQ(0u, st.st_uid) << argv[0] << ": dumpable";
    EXPECT_EQ("0 0 bytes", proc_line(server.pid(), "limits", "Max core file size")) << argv[0];
  }
}

}  // namespace
}  // namespace axo::test
