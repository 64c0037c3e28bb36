/* The protocol-1 client library, libaxo-v1client: one module, account and domain, credential
   strings without NUL bytes. Single-threaded, like the protocol-2 library; a program links one of
   the two, never both. */
#ifndef AXO_V1CLIENT_H
#define AXO_V1CLIENT_H

#include <stdint.h>

#include "axo/client_common.h"

AXO_BEGIN_C

/* Asks the one module `module` (prefixes as for protocol 2; commas have no meaning). `domain` may
   be null (empty); `credentials` is a null-terminated list of texts, sent in order (the
   execv convention, so that argv can be passed as it is). With `split`
   the account's own domain (after its last split character) replaces `domain`; the caller's texts
   are not changed. Returns 0 with the fact variables set, the module's nonzero status as it came,
   a transport status, ERR_GENERAL when the request would exceed 510 bytes, or ERR_BAD_MODULE_DATA
   when a successful response is malformed. */
AXO_EXPORT int axo_client_authenticate(const char *module, const char *account, const char *domain,
                                       char *const *credentials, int split) AXO_NOEXCEPT;

/* As axo_client_authenticate, for credentials that the caller asks to have checked: a command-mode
   module starts without AXO_LOOKUP_SECRET in its environment, so it never answers in lookup mode
   and checks the credential strings as passwords. A request that would exceed 510 bytes gives
   ERR_PERMANENT (nothing sent): what no request can carry matches no account. */
AXO_EXPORT int axo_client_verify(const char *module, const char *account, const char *domain,
                                 char *const *credentials, int split) AXO_NOEXCEPT;

/* Returns 0 and points *value at the next occurrence of fact `number` (NUL-terminated, in the
   response buffer until the next call), or ERR_NO_FACT; after the last occurrence every further
   call with the same number reports ERR_NO_FACT until another number is asked. */
AXO_EXPORT int axo_client_fact_str(int number, const char **value) AXO_NOEXCEPT;
/* axo_client_fact_uint (axo/client_common.h) reads the same occurrences as numbers. */

AXO_END_C

#endif
