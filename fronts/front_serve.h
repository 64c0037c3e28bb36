// What the two auth sockets share around the serving layer: the start and stop lines of their log
// and the usage message. Standard error holds the whole log of a front.
#ifndef AXO_FRONTS_FRONT_SERVE_H
#define AXO_FRONTS_FRONT_SERVE_H

namespace axo::fronts {

// "Starting." and "Stopping." on standard error; safe in a signal handler.
void log_started();
void log_stopped();
// Nothing to set up in a worker: both fronts read their settings before the socket is made.
int no_init();

}  // namespace axo::fronts

#endif
