// The failure message that the client programs share.
#ifndef AXO_CLIENTS_CLIENT_REPORT_H
#define AXO_CLIENTS_CLIENT_REPORT_H

namespace axo::clients {

// "Authentication failed, error #N (text)" on standard error, with the status's text or
// "Unknown error code" for a status past the table. With `die` the program then ends with the
// status (its low eight bits) as its exit status.
void report_failure(int status, bool die);

}  // namespace axo::clients

#endif
