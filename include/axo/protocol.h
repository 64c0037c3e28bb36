/* The wire vocabulary shared by modules and clients: status codes, credential and fact numbers,
   the fact variables and the table of status texts. Defined once, in libaxo-protocol. */
#ifndef AXO_PROTOCOL_H
#define AXO_PROTOCOL_H

#include <stdint.h>

#include "axo/export.h"

AXO_BEGIN_C

/* Largest request and largest response, in bytes. */
#define AXO_MESSAGE_MAX 512

/* Status codes. Only the low eight bits travel; ERR_FATAL is a flag or-ed into another code. */
#define ERR_GENERAL 1
#define ERR_BAD_CLIENT_DATA 2
#define ERR_BAD_MODULE_DATA 3
#define ERR_IO 4
#define ERR_NO_FACT 5
#define ERR_CONFIG 6
#define ERR_NO_CREDENTIAL 7
#define ERR_PERMANENT 100
#define ERR_FATAL 0x100

/* Credential numbers: the items of a request. */
#define CRED_ACCOUNT 1
#define CRED_DOMAIN 2
#define CRED_PASSWORD 3
#define CRED_SECRET 4
#define CRED_CHALLENGE 5
#define CRED_RESPONSE 6
#define CRED_RESPONSE_TYPE 7
#define AXO_CRED_SLOTS 8

/* Fact numbers: the items of a response. */
#define FACT_USERNAME 1
#define FACT_USERID 2
#define FACT_GROUPID 3
#define FACT_REALNAME 4
#define FACT_DIRECTORY 5
#define FACT_SHELL 6
#define FACT_GROUPNAME 7
#define FACT_SUPP_GROUPID 8
#define FACT_SYS_USERNAME 9
#define FACT_SYS_DIRECTORY 10
#define FACT_DOMAIN 14
#define FACT_MAILBOX 15
#define FACT_OUTOFSCOPE 16

/* The facts of one account. A module's results callback fills them; the client library sets them
   from a successful response. A null text means the fact is absent. */
AXO_EXPORT extern const char *axo_fact_username;
AXO_EXPORT extern uint64_t axo_fact_userid;
AXO_EXPORT extern uint64_t axo_fact_groupid;
AXO_EXPORT extern const char *axo_fact_realname;
AXO_EXPORT extern const char *axo_fact_directory;
AXO_EXPORT extern const char *axo_fact_shell;
AXO_EXPORT extern const char *axo_fact_groupname;
AXO_EXPORT extern const char *axo_fact_sys_username;
AXO_EXPORT extern const char *axo_fact_sys_directory;
AXO_EXPORT extern const char *axo_fact_domain;
AXO_EXPORT extern const char *axo_fact_mailbox;

/* A short text for each status code below axo_nerr, indexed by the code. */
AXO_EXPORT extern const char *const axo_errlist[];
AXO_EXPORT extern const int axo_nerr;

AXO_END_C

#endif
