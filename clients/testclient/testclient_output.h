// What both test clients print: one labelled line per fact, and the failure message.
#ifndef AXO_CLIENTS_TESTCLIENT_TESTCLIENT_OUTPUT_H
#define AXO_CLIENTS_TESTCLIENT_TESTCLIENT_OUTPUT_H

namespace axo::testclient {

// Every fact of the last successful authentication on standard output: the eleven fixed lines
// ("(null)" for an absent text fact), then one line per supplementary group. With
// `flush_each_line` every line is flushed as it ends; otherwise once at the end.
void print_facts(bool flush_each_line);

// "Authentication failed, error #N (text)" on standard error, with the status's text or
// "Unknown error code" for a status past the table. With `die` the program then ends with the
// status as its exit status.
void report_failure(int status, bool die);

}  // namespace axo::testclient

#endif
