/* libnub, the utility layer under every program and library of the system: byte strings, buffered
   input and output, messages. Single-threaded: the standard buffers and messages are process-wide.
   Results are nonzero for success and 0 for failure unless a declaration says otherwise. */
#ifndef AXO_NUB_H
#define AXO_NUB_H

#include <poll.h>
#include <stddef.h>
#include <stdint.h>

#include "axo/export.h"

AXO_BEGIN_C

/* ---- str: a malloc-backed byte string, kept NUL-terminated after its length. ----
   A zero-initialised str is empty and holds no storage. Every operation that grows a str returns 0
   when memory runs out and leaves the string as it was. s is null until storage is first taken. */
typedef struct str {
  char *s;
  uint32_t len;
  uint32_t size; /* bytes of storage at s, the NUL included */
} str;

/* Makes room for n bytes plus the NUL, keeping the content. */
AXO_EXPORT int str_alloc(str *s, uint32_t n) AXO_NOEXCEPT;
/* Releases the storage; the string is empty afterwards. */
AXO_EXPORT void str_free(str *s) AXO_NOEXCEPT;

AXO_EXPORT int str_copy(str *s, const str *from) AXO_NOEXCEPT;
AXO_EXPORT int str_copys(str *s, const char *from) AXO_NOEXCEPT;
AXO_EXPORT int str_copyb(str *s, const char *from, uint32_t len) AXO_NOEXCEPT;
AXO_EXPORT int str_copy2s(str *s, const char *a, const char *b) AXO_NOEXCEPT;
AXO_EXPORT int str_copy3s(str *s, const char *a, const char *b, const char *c) AXO_NOEXCEPT;

AXO_EXPORT int str_cat(str *s, const str *from) AXO_NOEXCEPT;
AXO_EXPORT int str_cats(str *s, const char *from) AXO_NOEXCEPT;
AXO_EXPORT int str_catb(str *s, const char *from, uint32_t len) AXO_NOEXCEPT;
AXO_EXPORT int str_catc(str *s, char c) AXO_NOEXCEPT;
/* Decimal, with a leading '-' for negative values. */
AXO_EXPORT int str_cati(str *s, int64_t value) AXO_NOEXCEPT;
AXO_EXPORT int str_catu(str *s, uint64_t value) AXO_NOEXCEPT;
/* Decimal, left-padded with `pad` to at least `width` characters. */
AXO_EXPORT int str_catuw(str *s, uint64_t value, uint32_t width, char pad) AXO_NOEXCEPT;

/* Cuts the string to len bytes (no-op when it is shorter); never fails. */
AXO_EXPORT void str_truncate(str *s, uint32_t len) AXO_NOEXCEPT;
/* Lower-cases the ASCII letters A to Z; other bytes stay. */
AXO_EXPORT void str_lower(str *s) AXO_NOEXCEPT;
/* Replaces every byte `from` by `to`. */
AXO_EXPORT void str_subst(str *s, char from, char to) AXO_NOEXCEPT;
/* Drops the first n bytes (all of them when n exceeds the length). */
AXO_EXPORT void str_lcut(str *s, uint32_t n) AXO_NOEXCEPT;
/* Replaces the `len` bytes at `start` (clipped to the string) with the given bytes. */
AXO_EXPORT int str_spliceb(str *s, uint32_t start, uint32_t len, const char *bytes,
                           uint32_t blen) AXO_NOEXCEPT;

/* Index of the first byte `c` at or after `pos`, or -1. */
AXO_EXPORT int64_t str_findnext(const str *s, char c, uint32_t pos) AXO_NOEXCEPT;
/* Index of the last byte `c` at or before `pos` (clipped to the end), or -1. */
AXO_EXPORT int64_t str_findprev(const str *s, char c, uint32_t pos) AXO_NOEXCEPT;
/* 0 when equal, else negative or positive as the first differing byte (or length) orders them. */
AXO_EXPORT int str_diff(const str *a, const str *b) AXO_NOEXCEPT;
AXO_EXPORT int str_diffs(const str *a, const char *b) AXO_NOEXCEPT;

/* ---- striter: the pieces of a str between separator bytes. ----
     for (striter_start(&i, &list, ','); striter_valid(&i); striter_advance(&i))
       use(i.startptr, i.len);
   An empty string has no pieces; a separator at the end does not start another. */
typedef struct striter {
  const str *s;
  char sep;
  uint32_t start;
  uint32_t len;
  const char *startptr;
} striter;

AXO_EXPORT void striter_start(striter *it, const str *s, char sep) AXO_NOEXCEPT;
AXO_EXPORT int striter_valid(const striter *it) AXO_NOEXCEPT;
AXO_EXPORT int striter_advance(striter *it) AXO_NOEXCEPT;

/* ---- Buffered output. ---- */
typedef struct obuf {
  int fd;
  char *buf;
  uint32_t size;
  uint32_t len;
  int error; /* set by the first failed write; later output is dropped */
} obuf;

AXO_EXPORT extern obuf outbuf; /* descriptor 1 */
AXO_EXPORT extern obuf errbuf; /* descriptor 2 */

AXO_EXPORT int obuf_write(obuf *b, const char *bytes, uint32_t len) AXO_NOEXCEPT;
AXO_EXPORT int obuf_puts(obuf *b, const char *text) AXO_NOEXCEPT;
AXO_EXPORT int obuf_putc(obuf *b, char c) AXO_NOEXCEPT;
AXO_EXPORT int obuf_puti(obuf *b, int64_t value) AXO_NOEXCEPT;
AXO_EXPORT int obuf_putu(obuf *b, uint64_t value) AXO_NOEXCEPT;
AXO_EXPORT int obuf_flush(obuf *b) AXO_NOEXCEPT;
/* A line feed, then a flush. */
AXO_EXPORT int obuf_endl(obuf *b) AXO_NOEXCEPT;
AXO_EXPORT int obuf_putsflush(obuf *b, const char *text) AXO_NOEXCEPT;

/* ---- Buffered input. ---- */
typedef struct ibuf {
  int fd;
  char *buf;
  uint32_t size;
  uint32_t pos;    /* next unread byte in buf */
  uint32_t len;    /* bytes held in buf */
  uint64_t offset; /* file offset of buf[0] */
  int eof;
  int error; /* errno of the first failed read, else 0 */
} ibuf;

/* Opens a file for reading with a buffer of `bufsize` bytes (0: a default size). 0 on failure,
   with errno set and nothing held. */
AXO_EXPORT int ibuf_open(ibuf *b, const char *path, uint32_t bufsize) AXO_NOEXCEPT;
/* Reads the next line into `line`, delimiter included when present. Returns 1 for a line, 0 at the
   end of the input, -1 on a read failure or when memory runs out (errno set). A last line without
   its delimiter is returned as it is. */
AXO_EXPORT int ibuf_getstr(ibuf *b, str *line, char delim) AXO_NOEXCEPT;
/* Reads exactly n bytes. 1 when all came, 0 at a premature end, -1 on a read failure. */
AXO_EXPORT int ibuf_read(ibuf *b, char *bytes, uint32_t n) AXO_NOEXCEPT;
/* The offset of the next byte that a read would return. */
AXO_EXPORT uint64_t ibuf_tell(const ibuf *b) AXO_NOEXCEPT;
/* Closes the descriptor and releases the buffer. */
AXO_EXPORT int iobuf_close(ibuf *b) AXO_NOEXCEPT;
/* Replaces `content` with the whole file. 0 on failure with errno set. */
AXO_EXPORT int ibuf_openreadclose(const char *path, str *content) AXO_NOEXCEPT;

/* ---- Messages: one line on standard error, led by the program's name. ----
   The program defines `program` (its name); a program that wants its process id in messages
   defines msg_show_pid as 1. Up to six text pieces, each may be null; `sys` adds ": " and the
   text of the current errno. A line ends with one line feed, also when the last piece brings it. */
AXO_EXPORT extern const char program[];
AXO_EXPORT extern int msg_show_pid;

/* "program: pieces" and exits with `status`. */
AXO_EXPORT AXO_NORETURN void msg_die(int status, const char *a, const char *b, const char *c,
                                     const char *d, const char *e, const char *f,
                                     int sys) AXO_NOEXCEPT;
/* "program: error: pieces". */
AXO_EXPORT void msg_error(const char *a, const char *b, const char *c, const char *d, const char *e,
                          const char *f, int sys) AXO_NOEXCEPT;
/* "program: pieces", with no type word. */
AXO_EXPORT void msg_common(const char *a, const char *b, const char *c, const char *d,
                           const char *e, const char *f, int sys) AXO_NOEXCEPT;

/* ---- Sockets. Every descriptor is opened close-on-exec. ---- */
/* A UNIX-domain stream socket, or -1. */
AXO_EXPORT int socket_unixstr(void) AXO_NOEXCEPT;
/* An IPv4 datagram socket, or -1. */
AXO_EXPORT int socket_udp(void) AXO_NOEXCEPT;
/* Binds to a path; a stale socket file already at the path (one that refuses a connection) is
   removed first. A socket that accepts the probe connection or may not be connected to, or any
   other kind of file, is left alone and the bind fails with EADDRINUSE. A server listening there
   sees the probe as a connection that sends nothing. */
AXO_EXPORT int socket_bindu(int fd, const char *path) AXO_NOEXCEPT;
AXO_EXPORT int socket_connectu(int fd, const char *path) AXO_NOEXCEPT;
AXO_EXPORT int socket_listen(int fd, int backlog) AXO_NOEXCEPT;
/* The accepted connection, or -1. */
AXO_EXPORT int socket_acceptu(int fd) AXO_NOEXCEPT;
/* Shuts down the directions whose flag is set. */
AXO_EXPORT int socket_shutdown(int fd, int shut_read, int shut_write) AXO_NOEXCEPT;
/* IPv4 addresses are 4 bytes in network order; ports are host numbers. */
AXO_EXPORT int socket_bind4(int fd, const unsigned char ip[4], uint16_t port) AXO_NOEXCEPT;
/* One datagram; the count sent, or -1. */
AXO_EXPORT int socket_send4(int fd, const char *bytes, uint32_t len, const unsigned char ip[4],
                            uint16_t port) AXO_NOEXCEPT;
/* One datagram of at most len bytes (the rest of a longer one is lost); the count received, or
   -1. Stores the sender's address and port. */
AXO_EXPORT int socket_recv4(int fd, char *bytes, uint32_t len, unsigned char ip[4],
                            uint16_t *port) AXO_NOEXCEPT;
AXO_EXPORT int nonblock_on(int fd) AXO_NOEXCEPT;
/* poll() that restarts after a signal with what is left of the time limit (negative: no limit).
   Positive when ready, 0 on time-out, -1 on failure. */
AXO_EXPORT int iopoll_restart(struct pollfd *fds, unsigned count, int64_t timeout_ms) AXO_NOEXCEPT;

/* ---- Numbers. ---- */
/* Writes the decimal digits of `value` (no NUL) and returns their count; with a null buffer only
   counts. At most 20 digits. */
AXO_EXPORT uint32_t fmt_udec(char *buf, uint64_t value) AXO_NOEXCEPT;
/* Reads decimal digits at `text` into *value and returns the position after the last digit.
   Returns `text` itself (and leaves *value untouched) when no digit is there or the number does
   not fit 64 bits. */
AXO_EXPORT const char *strtou(const char *text, uint64_t *value) AXO_NOEXCEPT;

/* ---- cdb: writing constant databases (the published cdb format, written through tinycdb). ----
   Records are added in order; finishing writes the hash tables and the header. The descriptor is
   the caller's, open for writing at its start; nothing here syncs it to disk. Results are 0 for
   success and -1 for failure, with errno set. */
typedef struct nub_cdb_make {
  void *make; /* the writer's state, null when none is running */
} nub_cdb_make;

/* Starts a writer on the descriptor of an empty file. */
AXO_EXPORT int nub_cdb_make_start(nub_cdb_make *m, int fd) AXO_NOEXCEPT;
/* Adds one record; a key may be added more than once. Records beyond the format's 4 GiB fail. */
AXO_EXPORT int nub_cdb_make_add(nub_cdb_make *m, const char *key, uint32_t keylen, const char *data,
                                uint32_t datalen) AXO_NOEXCEPT;
/* Writes what is buffered, the hash tables and the header, and releases the writer, whether or
   not the writing worked: after it the writer holds nothing. */
AXO_EXPORT int nub_cdb_make_finish(nub_cdb_make *m) AXO_NOEXCEPT;

/* ---- Temporary files. ---- */
/* Creates a new file, readable and writable by its owner only, whose name is `path` followed by
   ".tmp", the process id and a random part ("db.cdb.tmp4711.0271006752"), so that it lies in the
   same directory as `path` and a rename can put it in its place. Never opens a file that already
   exists. Stores the name in `name` and returns the descriptor (close-on-exec, read and write), or
   -1 with errno set. */
AXO_EXPORT int path_mktemp(const char *path, str *name) AXO_NOEXCEPT;

AXO_END_C

#endif
