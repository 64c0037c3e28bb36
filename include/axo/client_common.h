/* What both client libraries offer: the transports that carry one message each way, and the
   conveniences for programs that act for the authenticated account. Include axo/client.h
   (protocol 2) or axo/v1client.h (protocol 1), not this header. Single-threaded: the libraries
   keep their packets and fact table in static storage. */
#ifndef AXO_CLIENT_COMMON_H
#define AXO_CLIENT_COMMON_H

#include <stdint.h>

#include "axo/export.h"
#include "axo/nub.h"
#include "axo/protocol.h"

AXO_BEGIN_C

/* What a transport carries: one message of at most 512 bytes. */
typedef struct axo_packet {
  uint32_t length;
  unsigned char data[AXO_MESSAGE_MAX];
} axo_packet;

/* The transports. Each carries `request` to the module at `address` (the module name without its
   transport prefix) and fills `response` with at most 512 bytes of what came back. 0 when the
   exchange completed (the content is not judged); ERR_GENERAL for an unusable address; ERR_IO for
   any failure to exchange, after which the response is meaningless. The caller ignores SIGPIPE
   around the call. */
/* Runs the program `address` as a child over two pipes; byte 0 of the response becomes the
   child's exit status. */
AXO_EXPORT int axo_xfer_command_packets(const char *address, const axo_packet *request,
                                        axo_packet *response) AXO_NOEXCEPT;
/* Connects to the UNIX-domain socket at the path `address`. */
AXO_EXPORT int axo_xfer_local_packets(const char *address, const axo_packet *request,
                                      axo_packet *response) AXO_NOEXCEPT;
/* Sends a datagram to HOST:PORT, resending on silence (waits of 2, 4, 8 and 16 seconds). */
AXO_EXPORT int axo_xfer_udp_packets(const char *address, const axo_packet *request,
                                    axo_packet *response) AXO_NOEXCEPT;

/* The older calling form: `buffer` (512 bytes) holds the request on entry and the response on
   return; *length likewise. Returns the transport's result, or ERR_GENERAL (with *length 0 and
   nothing sent) when *length exceeds 512 on entry. */
AXO_EXPORT int axo_xfer_command(const char *address, unsigned char *buffer,
                                uint32_t *length) AXO_NOEXCEPT;
AXO_EXPORT int axo_xfer_local(const char *address, unsigned char *buffer,
                              uint32_t *length) AXO_NOEXCEPT;
AXO_EXPORT int axo_xfer_udp(const char *address, unsigned char *buffer,
                            uint32_t *length) AXO_NOEXCEPT;

/* The characters at which an account is split into account and domain (initially "@");
   AXO_ACCOUNT_SPLIT_CHARS, when set, takes precedence. */
AXO_EXPORT extern const char *axo_client_account_split_chars;

/* Finds the next occurrence of fact `number` in the last response, as axo_client_fact_str of the
   library walks them, and reads it as a decimal number (an empty value reads as 0). 0 with *value
   set; ERR_NO_FACT when there is no further occurrence; ERR_BAD_MODULE_DATA when the value is not
   a number that fits 64 bits, nothing stored (the walk has moved past it). */
AXO_EXPORT int axo_client_fact_uint(int number, uint64_t *value) AXO_NOEXCEPT;

/* ---- Conveniences: meaningful after an authentication that returned 0. ---- */

/* Exports the facts as USER, UID, GID, NAME, HOME, SHELL, GROUP, DOMAIN, MAIL, MAILBOX, MAILDIR
   and GIDS (the supplementary groups in the order of the response, comma-separated). Ids are
   written in full, never cut to 32 bits. A variable whose fact is absent is left as it was.
   1 on success, 0 at the first failure (earlier variables stay set), a supplementary group that is
   not a number included. The next fact lookup starts at the first occurrence. */
AXO_EXPORT int axo_client_setenv(void) AXO_NOEXCEPT;
/* Takes on the account: supplementary groups (its FACT_SUPP_GROUPID facts, else the primary group
   alone; skipped when the process may not change them), group id, user id, then the working
   directory. 1 on success, 0 at the first failure; ids already switched stay switched. An id that
   does not fit the system's type (or is all ones), or a group that is not a number, fails before
   anything changes. */
AXO_EXPORT int axo_client_setugid(void) AXO_NOEXCEPT;
/* The local host name that a UCSPI server recorded: the variable named by PROTO (TCP when unset)
   followed by "LOCALHOST". A pointer into the environment, or null when unset. */
AXO_EXPORT const char *axo_client_ucspi_domain(void) AXO_NOEXCEPT;

AXO_END_C

#endif
