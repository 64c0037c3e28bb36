// What both benchmark clients share: reading COUNT and repeating one authentication that many
// times, stopping the program at the first failure.
#ifndef AXO_CLIENTS_BENCHCLIENT_BENCHCLIENT_LOOP_H
#define AXO_CLIENTS_BENCHCLIENT_BENCHCLIENT_LOOP_H

#include <stdint.h>

namespace axo::benchclient {

// COUNT as typed: decimal digits only, not 0, within 64 bits; anything else ends the program with
// "Invalid number for count: " and the text, exit status 1.
uint64_t parse_count(const char* text);

// Calls `authenticate` `count` times in a row. The first nonzero status ends the program with
// "Authentication failed, error #N (text)" and that status as its exit status.
void repeat(uint64_t count, int (*authenticate)(char** argv), char** argv);

}  // namespace axo::benchclient

#endif
