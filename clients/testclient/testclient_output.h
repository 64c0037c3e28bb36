// What both test clients print on success: one labelled line per fact.
#ifndef AXO_CLIENTS_TESTCLIENT_TESTCLIENT_OUTPUT_H
#define AXO_CLIENTS_TESTCLIENT_TESTCLIENT_OUTPUT_H

namespace axo::testclient {

// Every fact of the last successful authentication on standard output: the eleven fixed lines
// ("(null)" for an absent text fact), then one line per supplementary group. With
// `flush_each_line` every line is flushed as it ends; otherwise once at the end.
void print_facts(bool flush_each_line);

}  // namespace axo::testclient

#endif
