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
/* The same on a descriptor open for reading, which the buffer owns from then on (it is closed on
   failure too). */
AXO_EXPORT int ibuf_fdopen(ibuf *b, int fd, uint32_t bufsize) AXO_NOEXCEPT;
/* Opens, for reading, a file that someone else controls (a user's or a domain owner's): without
   waiting (a FIFO or a device cannot hold the open), close-on-exec, never as a controlling
   terminal, and only when it is a regular file. `flags` adds open flags (O_NOFOLLOW). The
   descriptor, or -1 with errno set (EISDIR for a directory, EINVAL for any other kind of file). */
AXO_EXPORT int open_regular(const char *path, int flags) AXO_NOEXCEPT;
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
/* The same from a descriptor open for reading, which is closed in every case. */
AXO_EXPORT int ibuf_fdreadclose(int fd, str *content) AXO_NOEXCEPT;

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

/* ---- cdb: reading constant databases (the published cdb format). ----
   Read with pread, never mapped: a file rewritten or cut while it is read gives a read error
   (EPROTO), never a signal. Nothing is cached, so a reader kept open sees the file as it is now.
   tinycdb's functions already carry the plain cdb_ names, so the utility layer's calls are
   nub_cdb_...; the writer beside this reader keeps the same prefix. */
typedef struct nub_cdb {
  void *db; /* the reader's state, null when none was started */
} nub_cdb;

/* Starts a reader on an open descriptor of a cdb file; the descriptor stays the caller's and must
   stay open until nub_cdb_free. 1 on success; 0 with errno set (EPROTO: not a cdb file). */
AXO_EXPORT int nub_cdb_init(nub_cdb *c, int fd) AXO_NOEXCEPT;
/* As nub_cdb_init, for a reader kept across many lookups: the whole file (up to 256 MiB; a larger
   one is read where it lies) is read into memory now, and lookups read that copy, so they cost no
   system call and see the file as it was at this call, until the caller starts a new reader. 0
   with errno set also when the file is cut while it is copied (EPROTO) or memory runs out. */
AXO_EXPORT int nub_cdb_load(nub_cdb *c, int fd) AXO_NOEXCEPT;
/* Looks `key` up and replaces `data` with the first record stored under it; key and data may be
   the same str. 1 found, 0 absent (data untouched), -1 on a read error or a damaged or cut file
   (EPROTO), or when memory runs out (errno set). */
AXO_EXPORT int nub_cdb_get(nub_cdb *c, const str *key, str *data) AXO_NOEXCEPT;
/* Releases the reader (not the descriptor); harmless on a reader never started or released. */
AXO_EXPORT void nub_cdb_free(nub_cdb *c) AXO_NOEXCEPT;

/* ---- Dictionaries: a hash table from byte-string keys to caller data, filled from files. ----
   File syntax, one entry per line: leading and trailing blanks (space, tab, carriage return) are
   dropped; empty lines and lines whose first byte is '#' are skipped. A list line is one key. A
   map line is a key, the separator byte and a value (split at the first separator, blanks around
   it dropped); a map line without the separator is malformed. When a key comes twice, the first
   line holds. */
typedef struct dict_entry {
  str key;
  void *data;
  uint32_t hash;
} dict_entry;

typedef struct dict {
  dict_entry **table; /* null when nothing is held */
  uint32_t size;      /* slots in table, a power of two */
  uint32_t count;     /* entries held */
} dict;

/* Transforms a key or value in place before it is stored; nonzero for success. */
typedef int (*dict_transform)(str *s);
/* Releases an entry's data when the dictionary is emptied. */
typedef void (*dict_release)(void *data);

/* Adds one key per line of the file at `path` (data null). A missing file (ENOENT) is an empty
   list when `mustexist` is 0. 1 on success; 0 with errno set on a read error, when memory runs out,
   or (mustexist) when the file is missing. Entries added before a failure stay. */
AXO_EXPORT int dict_load_list(dict *d, const char *path, int mustexist,
                              dict_transform keyxform) AXO_NOEXCEPT;
/* Adds a key and a value per line; each entry's data is a malloc'd str holding the value. As
   dict_load_list; a malformed line fails with errno EINVAL. Either transform may be null. */
AXO_EXPORT int dict_load_map(dict *d, const char *path, int mustexist, char sep,
                             dict_transform keyxform, dict_transform valxform) AXO_NOEXCEPT;
/* Adds one entry; 1 added, 2 when the key was already there (nothing changed), 0 when memory ran
   out. The key is copied; the data is the caller's until the dictionary is emptied. */
AXO_EXPORT int dict_add(dict *d, const str *key, void *data) AXO_NOEXCEPT;
/* The entry with exactly this key, or null. The entry lives until the dictionary is emptied. */
AXO_EXPORT dict_entry *dict_get(const dict *d, const str *key) AXO_NOEXCEPT;
/* Empties the dictionary, calling `release` (when not null) on each entry's data. */
AXO_EXPORT void dict_free(dict *d, dict_release release) AXO_NOEXCEPT;
/* The release function for the data of dict_load_map: frees the value str. */
AXO_EXPORT void dict_str_free(void *data) AXO_NOEXCEPT;

/* ---- Paths. ---- */
/* Merges `path` into the directory path `base`: an absolute path replaces it; otherwise each
   component is added after a '/', where "." adds nothing and ".." drops the last component of
   base (never above "/"). A trailing '/' of path stays. 0 when memory runs out (base unchanged). */
AXO_EXPORT int path_merge(str *base, const char *path) AXO_NOEXCEPT;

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
