// Private to the serving layer: which workers wait with no connection at all, so that a worker
// that holds connections lets a free one take the next. A connection that a busy worker took
// would wait behind that worker's slow request (a hash) while another worker sat idle. The flags
// live in memory shared by the workers of one server; one process alone has none.
#ifndef AXO_SERVE_SERVE_BALANCE_H
#define AXO_SERVE_SERVE_BALANCE_H

namespace axo::serve::balance {

// Marks this worker free (waiting with no connection) or not. Nothing outside workers.
void note_free(bool free) noexcept;

// Whether this process is a worker (it shares its listening socket with others).
[[nodiscard]] bool in_worker() noexcept;

// Whether another worker of this server is free.
[[nodiscard]] bool another_is_free() noexcept;

}  // namespace axo::serve::balance

#endif
