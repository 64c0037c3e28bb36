/* The SASL server library, libaxo-sasl: the server side of PLAIN, LOGIN and CRAM-MD5 for a
   network service, with the collected credentials checked by modules through the protocol-2
   client library. Challenges and responses are raw bytes: the service applies and removes its
   protocol's transport encoding (base64 in SMTP, IMAP and POP) itself.

   Which mechanisms are offered, and which modules check them, comes from the environment:
     AXO_SASL_PLAIN     enables PLAIN and LOGIN; the module list of both
     AXO_SASL_LOGIN     when AXO_SASL_PLAIN is unset, enables LOGIN alone; its module list
     AXO_SASL_CRAM_MD5  enables CRAM-MD5; its module list (the modules must hold plain passwords)
   A variable that is set enables its mechanism even when empty.

   A service loop, one exchange:
     static sasl_exchange ex;             (zeroed: static storage, or = {0})
     str challenge = {0}, response = {0};
     sasl_init(&ex);
     int r = sasl_start(&ex, name, initial_or_null, &challenge);
     while (r == SASL_CONTINUE) {
       send challenge.s, challenge.len;     (encoded as the protocol wants)
       receive into response;              (decoded)
       r = ex.step(&ex, &response, &challenge);
     }
     r == SASL_ACCEPTED: authenticated, the account's facts are in the fact variables.

   Single-threaded: the mechanism list is process-wide, and each exchange record serves one
   exchange at a time. */
#ifndef AXO_SASL_H
#define AXO_SASL_H

#include "axo/export.h"
#include "axo/nub.h"

AXO_BEGIN_C

/* Results of every operation that runs an exchange. None is ever 5. Three kinds of "not
   authenticated" that a service must keep apart:
   - refused, SASL_REJECTED: the credentials are wrong. A module answered 100 (wrong password,
     unknown account), or they can match no account: an empty password or response, or an account
     or domain (or password) too long for a request. Tell the client its credentials failed.
   - could not check, SASL_UNAVAILABLE: no verdict; the credentials may be right. A module could not
     be asked or answered anything but 0 and 100, memory ran out, the clock failed. Answer with a
     temporary failure so that the client tries again later, never as a wrong password.
   - the client broke the exchange, SASL_UNKNOWN_MECHANISM, SASL_INITIAL_REFUSED, SASL_MALFORMED:
     no credentials were checked. Answer as the protocol answers a syntax error.
   A check never runs in lookup mode: no lookup secret is sent, and a command-mode module starts
   without AXO_LOOKUP_SECRET, so a service that also does lookups (with the variable set) never
   has a password accepted unchecked. */
#define SASL_ACCEPTED 0          /* the module accepted the credentials; the exchange is over */
#define SASL_REJECTED 1          /* refused: the module answered 100, or they can match nothing */
#define SASL_UNKNOWN_MECHANISM 2 /* no enabled mechanism of that name */
#define SASL_UNAVAILABLE 3       /* could not check: memory, the clock, any other module status */
#define SASL_CONTINUE 4          /* send the challenge buffer, then call the record's step */
#define SASL_INITIAL_REFUSED 6   /* an initial response to a mechanism that takes none */
#define SASL_MALFORMED 7         /* a response empty or not of the mechanism's form */

struct sasl_exchange;

/* A row of the fixed mechanism table. `module` and `next` are set by sasl_init. */
typedef struct sasl_mechanism {
  const char *name;     /* "LOGIN", "PLAIN", "CRAM-MD5" */
  const char *variable; /* the environment variable that enables it */
  const char *module;   /* the module list its checks use (points into the environment) */
  int (*start)(struct sasl_exchange *exchange, const str *initial, str *challenge);
  const struct sasl_mechanism *next; /* the next enabled mechanism, or null */
} sasl_mechanism;

/* One authentication exchange, owned by the service. Start it zeroed; sasl_init resets it. */
typedef struct sasl_exchange {
  /* What takes the client's next response; set whenever a call returns SASL_CONTINUE. */
  int (*step)(struct sasl_exchange *exchange, const str *response, str *challenge);
  str challenge;      /* CRAM-MD5: the challenge as sent, kept for the check */
  str username;       /* LOGIN: the user name of its first step */
  const char *domain; /* the default domain: $TCPLOCALHOST (PROTO's prefix) at sasl_init, or null */
  const sasl_mechanism *mechanism; /* chosen by sasl_start */
} sasl_exchange;

/* The enabled mechanisms in the order LOGIN, PLAIN, CRAM-MD5 (each when enabled), chained through
   `next`; null when none is. Set by sasl_init; a service offers each row's name. */
AXO_EXPORT extern const sasl_mechanism *sasl_mechanisms;

/* Builds the list of enabled mechanisms from the environment as it is now (a later call rebuilds
   it), and resets the record: the strings of an earlier exchange are wiped and released, and the
   default domain is set. The record must be zeroed before its first sasl_init. Returns 1. */
AXO_EXPORT int sasl_init(sasl_exchange *exchange) AXO_NOEXCEPT;

/* Begins an exchange with the mechanism the client named (without regard to ASCII case) and its
   initial response (null when it sent none). Returns SASL_UNKNOWN_MECHANISM, leaving the record as
   it was, when no enabled mechanism has that name; else the mechanism's first result, with the
   first challenge in `challenge` when that is SASL_CONTINUE. */
AXO_EXPORT int sasl_start(sasl_exchange *exchange, const char *mechanism, const str *initial,
                          str *challenge) AXO_NOEXCEPT;

/* Ends an exchange that the service abandons before its last result (the client cancelled, the
   connection went): wipes and releases the record's strings. An exchange that reached a result
   other than SASL_CONTINUE has released them already. */
AXO_EXPORT void sasl_end(sasl_exchange *exchange) AXO_NOEXCEPT;

/* The checks that the mechanisms end with, for services with mechanisms of their own. The account
   is split at its last split character (AXO_ACCOUNT_SPLIT_CHARS, default "@") into account and
   domain, else sent with the record's default domain (or an empty one), to the module list of the
   record's mechanism through axo_client_verify (never in lookup mode). Only read: the texts and
   strings given. Returns SASL_ACCEPTED (module 0), SASL_REJECTED (module 100; an empty password or
   response, or credentials too long for a request, without asking) or SASL_UNAVAILABLE (anything
   else, or memory). */
/* Sends account, domain and password. */
AXO_EXPORT int sasl_authenticate_plain(sasl_exchange *exchange, const char *account,
                                       const char *password) AXO_NOEXCEPT;
/* Sends account, domain, the challenge and the response (every byte of each) and the response
   type `mechanism` (such as "CRAM-MD5"). */
AXO_EXPORT int sasl_authenticate_cram(sasl_exchange *exchange, const char *account,
                                      const char *mechanism, const str *challenge,
                                      const str *response) AXO_NOEXCEPT;

AXO_END_C

#endif
