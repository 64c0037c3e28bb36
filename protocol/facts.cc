// The fact variables, defined once for the whole process: the module library, the client library
// and the program all read and write these same objects.
#include "axo/protocol.h"

extern "C" {
const char* axo_fact_username;
uint64_t axo_fact_userid;
uint64_t axo_fact_groupid;
const char* axo_fact_realname;
const char* axo_fact_directory;
const char* axo_fact_shell;
const char* axo_fact_groupname;
const char* axo_fact_sys_username;
const char* axo_fact_sys_directory;
const char* axo_fact_domain;
const char* axo_fact_mailbox;
}
