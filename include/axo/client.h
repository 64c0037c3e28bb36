/* The protocol-2 client library, libaxo-v2client: authenticate through a list of modules and read
   the facts of the answer. Single-threaded: the request, the response and the fact table are
   static, and SIGPIPE is ignored for the duration of an exchange.

     axo_credential creds[2] = {{CRED_ACCOUNT, {0}}, {CRED_PASSWORD, {0}}};
     ...
     int status = axo_client_authenticate("axo-unix", 2, creds);
     if (status == 0) printf("%s lives in %s\n", axo_fact_username, axo_fact_directory);
*/
#ifndef AXO_CLIENT_H
#define AXO_CLIENT_H

#include <stdint.h>

#include "axo/client_common.h"

AXO_BEGIN_C

/* One credential of a request: its number (CRED_*; the low eight bits are sent) and its bytes. */
typedef struct axo_credential {
  uint32_t type;
  str value;
} axo_credential;

/* Asks the modules of `modules` (names separated by commas, each selecting its transport by the
   prefix "axo-udp:", "axo-local:" or "axo-command:", no prefix meaning a program) in turn, moving
   on only when a module answers ERR_PERMANENT without claiming the account (FACT_OUTOFSCOPE not 0).
   Returns 0 with the fact variables set; ERR_PERMANENT; ERR_GENERAL when the request cannot be
   built (over 510 bytes, or a value over 255); ERR_BAD_MODULE_DATA for a malformed response;
   ERR_IO | ERR_FATAL when the module list cannot be copied; or another module or transport status.
   The generic call, for lookups as well as checks: when AXO_LOOKUP_SECRET is set and no credential
   is a CRED_SECRET, its value is sent as one, and a command-mode module inherits the variable with
   the rest of the environment, so a module may answer without checking any password. A caller
   that checks what someone else typed uses axo_client_verify. */
AXO_EXPORT int axo_client_authenticate(const char *modules, uint32_t count,
                                       const axo_credential *credentials) AXO_NOEXCEPT;

/* As axo_client_authenticate, for credentials that the caller asks to have checked (a password, a
   challenge's response): never answered in lookup mode, whatever the environment holds. No lookup
   secret is sent, and a command-mode module starts without AXO_LOOKUP_SECRET in its environment,
   so it checks what it is given; a socket module that runs in lookup mode with a secret answers
   ERR_NO_CREDENTIAL. Returns as axo_client_authenticate, except:
   - ERR_PERMANENT, nothing sent, when an account, domain, password or response credential is too
     long for a request (over 255 bytes, or the request over 510): it can match no account;
   - ERR_GENERAL, nothing sent, when a credential is a CRED_SECRET, or another credential (a
     challenge, a response type) is over 255 bytes. */
AXO_EXPORT int axo_client_verify(const char *modules, uint32_t count,
                                 const axo_credential *credentials) AXO_NOEXCEPT;

/* Returns 0 and points *value at the next occurrence of fact `number` (NUL-terminated, *length
   bytes), or ERR_NO_FACT when there is none, leaving the outputs untouched. Successive calls with
   one number walk its occurrences, then report ERR_NO_FACT once, then start over. The text lives in
   the response buffer until the next axo_client_authenticate(). The facts are those of the last
   response read, whatever its status; there are none after a call that read no well-formed
   response (a transport failure, a malformed response). */
AXO_EXPORT int axo_client_fact_str(int number, const char **value, uint32_t *length) AXO_NOEXCEPT;
/* axo_client_fact_uint (axo/client_common.h) reads the same occurrences as numbers. */

/* Splits `account` at its last split character: the rest replaces `domain`. 1 on success (also
   when there is nothing to split), 0 when memory runs out, with both strings unchanged. */
AXO_EXPORT int axo_client_split_account(str *account, str *domain) AXO_NOEXCEPT;

/* Checks account, domain and password in one call, through axo_client_verify: never answered in
   lookup mode. A null or empty domain or password is not sent; with `split` the account's own
   domain (after its last split character) is used. Returns the status of axo_client_verify
   (ERR_PERMANENT for an account or domain too long for a request), or ERR_IO when memory runs
   out. */
AXO_EXPORT int axo_client_authenticate_password(const char *modules, const char *account,
                                                const char *domain, const char *password,
                                                int split) AXO_NOEXCEPT;

/* Looks up account and domain in one call, through axo_client_authenticate: no password is sent,
   and the lookup secret comes from AXO_LOOKUP_SECRET (the modules must run in lookup mode). Domain
   and `split` as for axo_client_authenticate_password. Returns the status of
   axo_client_authenticate, or ERR_IO when memory runs out. */
AXO_EXPORT int axo_client_lookup(const char *modules, const char *account, const char *domain,
                                 int split) AXO_NOEXCEPT;

/* The random source of the protocol-2 request: set up once, then fill `count` bytes. */
AXO_EXPORT void axo_random_init(void) AXO_NOEXCEPT;
AXO_EXPORT void axo_random_fill(unsigned char *bytes, uint32_t count) AXO_NOEXCEPT;

AXO_END_C

#endif
