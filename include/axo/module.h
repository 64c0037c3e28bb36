/* The module library: the contract between a module program and the library that serves it.
   A module program defines the five callbacks below and `program`, fills the fact variables of
   axo/protocol.h in its results callback, and takes `main` from the library it links: libaxo-module
   (command mode: one request on standard input, the response on standard output, the status as
   exit status), libaxo-local (a UNIX-domain socket) or libaxo-udp (datagrams).
   All state is process-wide and serves one request at a time. */
#ifndef AXO_MODULE_H
#define AXO_MODULE_H

#include <stdint.h>

#include "axo/export.h"
#include "axo/nub.h"
#include "axo/protocol.h"

AXO_BEGIN_C

/* ---- What the module program defines. ---- */

/* Called once before the first request. 0 lets the server start; any other status ends the
   process with it before a request is read. */
AXO_EXPORT int axo_module_init(void) AXO_NOEXCEPT;
/* Finds the account that the credentials name. 0 when found, ERR_PERMANENT when there is no such
   account, another status on failure. May add facts, such as FACT_OUTOFSCOPE. */
AXO_EXPORT int axo_module_lookup(void) AXO_NOEXCEPT;
/* Checks the credentials against the account found. 0 on a match, ERR_PERMANENT on a mismatch,
   ERR_NO_CREDENTIAL when a needed credential is absent. Not called in lookup mode. */
AXO_EXPORT int axo_module_authenticate(void) AXO_NOEXCEPT;
/* Sets the fact variables (null for an optional text fact that the account lacks) and adds
   repeated facts with the fact writer. 0 lets the library send the facts. */
AXO_EXPORT int axo_module_results(void) AXO_NOEXCEPT;
/* Releases what axo_module_init took; called when the server ends. */
AXO_EXPORT void axo_module_stop(void) AXO_NOEXCEPT;
/* The program's name (declared in axo/nub.h): const char program[] = "axo-example"; */

/* Any callback may or ERR_FATAL into its status: a long-running server answers that request and
   then stops. */

/* ---- State of the current request, owned by the library. ---- */

/* The credentials of the current request, indexed by credential number. A slot is present when
   its length is not 0; every slot is emptied at the start of every request, and its text always
   ends with a NUL. */
AXO_EXPORT extern str axo_module_credentials[AXO_CRED_SLOTS];
/* The request as received (at most 512 bytes, plus a spare byte) and its length. */
AXO_EXPORT extern unsigned char axo_module_inbuffer[AXO_MESSAGE_MAX + 1];
AXO_EXPORT extern uint32_t axo_module_inbuflen;
/* The response being built by the fact writer and its length. */
AXO_EXPORT extern unsigned char axo_module_outbuffer[AXO_MESSAGE_MAX];
AXO_EXPORT extern uint32_t axo_module_outbuflen;
/* The value of AXO_LOOKUP_SECRET when the process started, or null when it was unset. Not null
   means lookup mode: authentication is skipped. */
AXO_EXPORT extern const char *axo_module_lookup_secret;

/* ---- The fact writer. ----
   Builds the response to the request in axo_module_inbuffer, in that request's protocol version.
   A fact that would make the response longer than 512 bytes, or (protocol 2) whose value exceeds
   255 bytes, is left out: the response stays well-formed. */
AXO_EXPORT void axo_module_fact_start(void) AXO_NOEXCEPT;
AXO_EXPORT void axo_module_fact_str(unsigned number, const char *text) AXO_NOEXCEPT;
AXO_EXPORT void axo_module_fact_uint(unsigned number, uint64_t value) AXO_NOEXCEPT;
/* Completes the response with the status's low eight bits; sets axo_module_outbuflen. */
AXO_EXPORT void axo_module_fact_end(unsigned status) AXO_NOEXCEPT;

/* ---- Request handling, shared by every server flavour. ---- */

/* Reads AXO_LOOKUP_SECRET and clears the credential slots; once per process, before serving. */
AXO_EXPORT void axo_module_init_request(void) AXO_NOEXCEPT;
/* Decodes the axo_module_inbuflen bytes of axo_module_inbuffer, runs the callbacks and writes the
   facts. Returns the status; the caller completes the response with axo_module_fact_end. */
AXO_EXPORT int axo_module_handle_request(void) AXO_NOEXCEPT;

/* ---- The command-mode server. ----
   Serves one request from descriptor 0 to descriptor 1; returns the exit status. */
AXO_EXPORT int command_main(void) AXO_NOEXCEPT;

/* ---- The request log of the long-running servers. ----
   One line per event on descriptor 1, each written with a single write(); the results are what
   write() returned. The request line is "+ ", "- " or "? " (status byte 0, 100, anything else),
   the account, "@" and the domain when a domain is present, and a line feed. Bytes below 0x20,
   0x7F and the backslash are written as escapes (\n, \t, \r, \\, else \x01 style), so that one
   request is always one line. An answer that the long-running servers' answer cache gave ends
   its line with " (cached)" before the line feed. Never logs a password or any other credential. */
/* "Starting.", followed by "lookup mode without a secret: passwords are not checked" when
   AXO_LOOKUP_SECRET was set and empty. */
AXO_EXPORT int axo_module_log_startup(void) AXO_NOEXCEPT;
AXO_EXPORT int axo_module_log_shutdown(void) AXO_NOEXCEPT; /* "Stopping." */
/* Logs the request in the credential slots with the status byte of axo_module_outbuffer; call it
   after axo_module_fact_end. */
AXO_EXPORT int axo_module_log_request(void) AXO_NOEXCEPT;

/* The library's main of both long-running servers reads AXO_CACHE_TTL, AXO_CACHE_NEGATIVE_TTL and
   AXO_CACHE_SIZE before it calls local_main or udp_main: with a time to live set, recent answers
   of status 0 and 100 are reused (see README), and SIGHUP empties the cache. */

/* ---- The local-socket server (libaxo-local). ----
   Listens on a UNIX-domain stream socket at `path` and answers one request per connection: the
   request ends at the client's half-close or its 512th byte, the response ends when the server
   closes. Each process holds many connections at once and handles their requests one at a time,
   so a client that sends nothing delays no other. Reading and writing each get AXO_LOCAL_TIMEOUT
   milliseconds (default 1000); the socket file takes AXO_SOCKET_MODE (octal, default 777),
   AXO_SOCKET_OWNER and AXO_SOCKET_GROUP (numbers or names). Returns 0 after answering a request
   whose status carried ERR_FATAL, ERR_IO when the socket cannot be set up, or the nonzero status
   of axo_module_init; never returns while serving. SIGINT and SIGTERM remove the socket file, log
   "Stopping." and exit 0. */
AXO_EXPORT int local_main(const char *path) AXO_NOEXCEPT;

/* ---- The UDP server (libaxo-udp). ----
   Binds an IPv4 datagram socket to `ip` (a dotted address or a host name) and `port` and answers
   each datagram (its first 512 bytes) with one datagram to its sender, except a non-empty
   datagram whose first byte is not 1 or 2 and one from its own address and port: those are
   handled and logged but not answered, so that replies fed back as requests die out. A port that
   is not a number from 1 to 65534 or an address that does not resolve ends the program with the
   usage message. Returns as local_main does; SIGINT and SIGTERM log "Stopping." and exit 0. */
AXO_EXPORT int udp_main(const char *ip, const char *port) AXO_NOEXCEPT;

AXO_END_C

#endif
