// Private to libaxo-udp: what the server loop shares with the program entry.
#ifndef AXO_MODULE_MODULE_UDP_H
#define AXO_MODULE_MODULE_UDP_H

// The usage message, exit status 1. Also ends a start with an unusable address or port.
[[noreturn]] void usage() noexcept;

#endif
