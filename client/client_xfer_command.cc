// The command transport: runs the module program as a child over two pipes, one request in, one
// response out, and takes the child's exit status as the response's status byte. The child gets
// the pipes as descriptors 0 and 1; every descriptor this unit opens is close-on-exec.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "axo/client_common.h"
#include "client/client_fd.h"
#include "client/client_transport.h"

namespace {

using axo::client::Child;
using axo::client::UniqueFd;

[[nodiscard]] bool write_all(int fd, const unsigned char* bytes, uint32_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, bytes, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    len -= static_cast<uint32_t>(n);
  }
  return true;
}

// Reads until end of file or until the packet is full; bytes after the 512th stay unread.
[[nodiscard]] bool read_response(int fd, axo_packet* response) {
  response->length = 0;
  while (response->length < AXO_MESSAGE_MAX) {
    const ssize_t n =
        read(fd, response->data + response->length, AXO_MESSAGE_MAX - response->length);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      response->length = 0;
      return false;
    }
    response->length += static_cast<uint32_t>(n);
  }
  return true;
}

// The process's environment for a module that must check what it is given: every entry but the
// lookup secret. The strings are the environment's own; only the array belongs to this object.
class EnvironmentWithoutSecret {
 public:
  EnvironmentWithoutSecret() {
    size_t n = 0;
    while (environ[n] != nullptr) ++n;
    entries_ = static_cast<char**>(malloc((n + 1) * sizeof(char*)));
    if (entries_ == nullptr) return;
    constexpr size_t kLen = sizeof axo::client::kLookupSecretVariable - 1;
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i)
      if (strncmp(environ[i], axo::client::kLookupSecretVariable, kLen) != 0 ||
          environ[i][kLen] != '=')
        entries_[kept++] = environ[i];
    entries_[kept] = nullptr;
  }
  ~EnvironmentWithoutSecret() { free(entries_); }
  EnvironmentWithoutSecret(const EnvironmentWithoutSecret&) = delete;
  EnvironmentWithoutSecret& operator=(const EnvironmentWithoutSecret&) = delete;

  // Null when memory ran out.
  char* const* get() const { return entries_; }

 private:
  char** entries_ = nullptr;
};

}  // namespace

namespace axo::client {

int xfer_command(const char* address, const axo_packet* request, axo_packet* response,
                 Purpose purpose) {
  // Declared first so that it goes last: on a failure the pipes close before the child is
  // stopped and reaped, so a child blocked on one of them can end.
  Child child;
  UniqueFd request_read, request_write, response_read, response_write;
  if (!axo::util::make_pipe(&request_read, &request_write) ||
      !axo::util::make_pipe(&response_read, &response_write))
    return ERR_IO;
  char* const* environment = environ;
  std::optional<EnvironmentWithoutSecret> without_secret;
  if (purpose == Purpose::kCheck) {
    without_secret.emplace();
    environment = without_secret->get();
    if (environment == nullptr) return ERR_IO;
  }
  // The module gets the caller's signal dispositions: SIGPIPE stays ignored.
  if (axo::util::spawn_piped(address, request_read.get(), response_write.get(),
                             axo::util::Signals::kInherit, &child, environment) != 0)
    return ERR_IO;
  request_read.reset();
  response_write.reset();

  if (!write_all(request_write.get(), request->data, request->length)) return ERR_IO;
  if (!request_write.close()) return ERR_IO;
  // A module that wrote nothing (it could not be executed, or its set-up failed) has no
  // status to report through the response, whatever its exit status says.
  if (!read_response(response_read.get(), response) || response->length == 0) return ERR_IO;
  if (!response_read.close()) return ERR_IO;

  int status;
  if (!child.wait(&status) || !WIFEXITED(status)) return ERR_IO;
  response->data[0] = static_cast<unsigned char>(WEXITSTATUS(status));
  return 0;
}

}  // namespace axo::client

extern "C" int axo_xfer_command_packets(const char* address, const axo_packet* request,
                                        axo_packet* response) noexcept {
  return axo::client::xfer_command(address, request, response, axo::client::Purpose::kAny);
}
