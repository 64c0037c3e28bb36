/* A preloaded shim that makes one system call fail, for the set-up failure paths of the servers.
   FAILCALL names the call: socket (fails with EMFILE), bind, chmod (and fchmodat), chown (and
   lchown) or listen (EACCES); seteuid-root fails seteuid(0) alone (EPERM), the way back from a
   user's identity; dlopen fails every library loaded on first use (null, no dlerror text).
   Every other call, and every call when FAILCALL is unset, goes to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

static int failing(const char *name, int err) {
  const char *which = getenv("FAILCALL");
  if (which == NULL || strcmp(which, name) != 0) return 0;
  errno = err;
  return 1;
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int socket(int domain, int type, int protocol) {
  if (failing("socket", EMFILE)) return -1;
  return NEXT(socket)(domain, type, protocol);
}

int bind(int fd, const struct sockaddr *addr, socklen_t len) {
  if (failing("bind", EACCES)) return -1;
  return NEXT(bind)(fd, addr, len);
}

int listen(int fd, int backlog) {
  if (failing("listen", EACCES)) return -1;
  return NEXT(listen)(fd, backlog);
}

int chmod(const char *path, mode_t mode) {
  if (failing("chmod", EACCES)) return -1;
  return NEXT(chmod)(path, mode);
}

int fchmodat(int dir, const char *path, mode_t mode, int flags) {
  if (failing("chmod", EACCES)) return -1;
  return NEXT(fchmodat)(dir, path, mode, flags);
}

int lchown(const char *path, uid_t owner, gid_t group) {
  if (failing("chown", EACCES)) return -1;
  return NEXT(lchown)(path, owner, group);
}

int chown(const char *path, uid_t owner, gid_t group) {
  if (failing("chown", EACCES)) return -1;
  return NEXT(chown)(path, owner, group);
}

int seteuid(uid_t uid) {
  if (uid == 0 && failing("seteuid-root", EPERM)) return -1;
  return NEXT(seteuid)(uid);
}

void *dlopen(const char *file, int mode) {
  if (failing("dlopen", ENOENT)) return NULL;
  return NEXT(dlopen)(file, mode);
}
