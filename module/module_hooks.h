// Where request handling lets an answer cache in: before the callbacks (answer from the cache),
// while they run (each fact they add) and after them (keep the answer). No hooks, no cache: the
// command-mode library never sets them, the long-running servers only when a cache is configured.
#ifndef AXO_MODULE_MODULE_HOOKS_H
#define AXO_MODULE_MODULE_HOOKS_H

#include <stddef.h>

#include <span>

namespace axo::module {

// One standard fact of a successful answer, taken from the fact variables; a null text is an
// absent fact.
struct StandardFact {
  unsigned number;
  const char* text;
};
constexpr size_t kStandardFacts = 11;

struct CacheHooks {
  // Called with the credentials of a well-formed request in the slots, before any callback. True
  // when the answer is known: its facts are then written and *status holds it.
  bool (*answer)(bool lookup_mode, int* status);
  // Each fact a callback adds, in order, whether or not it fits the response being built.
  void (*fact)(unsigned number, const char* value, size_t len);
  // After the callbacks: the request's status and, when it is 0, the standard facts sent.
  void (*keep)(int status, std::span<const StandardFact> standard);
};

// Set by the cache when it is on; null otherwise.
extern const CacheHooks* cache_hooks;
// True while the current request was answered from the cache; read by the request log.
extern bool answered_from_cache;
// Set to the fact hook while callbacks run, so the fact writer can report what they add.
extern void (*fact_recorder)(unsigned number, const char* value, size_t len);

// Writes the standard facts in their order, making room for them at the expense of the facts
// added last by callbacks: the live path and the cached one share it.
void write_standard_facts(std::span<const StandardFact> facts);

}  // namespace axo::module

#endif
