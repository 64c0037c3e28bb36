// Texts of the status codes 0 to 100, indexed by the code. Codes that the system does not use read
// "Unknown error code", the text that clients print for codes past the end of the table as well.
#include "axo/protocol.h"

#define U "Unknown error code"
#define U10 U, U, U, U, U, U, U, U, U, U

extern "C" {

// clang-format off
const char* const axo_errlist[] = {
    "Success",                                                // 0
    "General failure",                                        // ERR_GENERAL
    "Malformed request sent to the module",                   // ERR_BAD_CLIENT_DATA
    "Malformed response from the module",                     // ERR_BAD_MODULE_DATA
    "Input/output failure or memory exhausted",               // ERR_IO
    "Fact not present in the response",                       // ERR_NO_FACT
    "Module configuration missing or wrong",                  // ERR_CONFIG
    "Credential missing, or lookup secret missing or wrong",  // ERR_NO_CREDENTIAL
    U, U,                                                     // 8, 9
    U10, U10, U10, U10, U10, U10, U10, U10, U10,              // 10 to 99
    "Account unknown or credentials do not match",            // ERR_PERMANENT
};
// clang-format on

const int axo_nerr = sizeof axo_errlist / sizeof axo_errlist[0];

static_assert(sizeof axo_errlist / sizeof axo_errlist[0] == ERR_PERMANENT + 1);
}
