// What the comparison-program tests share.
#ifndef AXO_TESTS_MODULES_PWCMP_FIXTURE_H
#define AXO_TESTS_MODULES_PWCMP_FIXTURE_H

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>

namespace axo::test {

// Marks the descriptors that this test process inherited close-on-exec, so that any descriptor a
// started program holds beyond 0, 1 and 2 is one that the code under test let through.
inline void pass_on_no_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (const dirent* e = readdir(dir)) {
    const int fd = atoi(e->d_name);
    if (fd > 2) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  closedir(dir);
}

}  // namespace axo::test

#endif
