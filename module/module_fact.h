// What request handling needs of the fact writer beyond the public calls: making room for the
// standard facts at the expense of the facts that the callbacks added.
#ifndef AXO_MODULE_MODULE_FACT_H
#define AXO_MODULE_MODULE_FACT_H

#include <stddef.h>
#include <stdint.h>

namespace axo::module {

// The bytes that a fact with a value of `len` bytes takes in the response being built; 0 when
// such a fact could never be written (a value over 255 bytes in protocol 2).
[[nodiscard]] uint32_t fact_size(size_t len);

// Drops the facts added last until `needed` more bytes fit before the terminator.
void make_room(uint32_t needed);

}  // namespace axo::module

#endif
