// What the two auth sockets share around the serving layer: the start and stop lines of their log
// and the usage message. Standard error holds the whole log of a front.
#ifndef AXO_FRONTS_FRONT_SERVE_H
#define AXO_FRONTS_FRONT_SERVE_H

namespace axo::fronts {

// "Starting." and "Stopping." on standard error; safe in a signal handler.
void log_started();
void log_stopped();
// The fronts check what clients typed and never look accounts up: the lookup secret goes from
// the environment before anything runs, so that the client library does not send it (a module in
// lookup mode would accept any password) and command-mode modules do not inherit it.
void drop_lookup_secret();
// Nothing to set up in a worker: both fronts read their settings before the socket is made.
int no_init();

}  // namespace axo::fronts

#endif
