// What the two auth sockets share around the serving layer: the start and stop lines of their log.
// Standard error holds the whole log of a front.
#ifndef AXO_FRONTS_FRONT_SERVE_H
#define AXO_FRONTS_FRONT_SERVE_H

namespace axo::fronts {

// "Starting." and "Stopping." on standard error; safe in a signal handler.
void log_started();
void log_stopped();

}  // namespace axo::fronts

#endif
