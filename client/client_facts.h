// The text fact variables as both client libraries fill them from a response read in place.
#ifndef AXO_CLIENT_CLIENT_FACTS_H
#define AXO_CLIENT_CLIENT_FACTS_H

#include <stddef.h>

#include "axo/protocol.h"

namespace axo::client {

struct TextFact {
  int number;
  const char** variable;
};

// The optional text facts, in the order they are read after a success.
inline constexpr TextFact kOptionalFacts[] = {{FACT_SHELL, &axo_fact_shell},
                                              {FACT_REALNAME, &axo_fact_realname},
                                              {FACT_GROUPNAME, &axo_fact_groupname},
                                              {FACT_SYS_USERNAME, &axo_fact_sys_username},
                                              {FACT_SYS_DIRECTORY, &axo_fact_sys_directory},
                                              {FACT_DOMAIN, &axo_fact_domain},
                                              {FACT_MAILBOX, &axo_fact_mailbox}};

// Sets each optional fact that the response carries (lookup returns 0 and the text); a variable
// whose fact is absent keeps its value.
template <typename Lookup>
void take_optional_facts(Lookup&& lookup) {
  for (const TextFact& fact : kOptionalFacts) {
    const char* value;
    if (lookup(fact.number, &value) == 0) *fact.variable = value;
  }
}

// Clears every text fact that points into `buffer`, which is about to receive a new response:
// such a pointer would name whatever bytes land there next, not a fact. A value that the caller
// set on its own is kept.
inline void forget_facts_in(const void* buffer, size_t size) {
  const char* begin = static_cast<const char*>(buffer);
  const char** all[] = {&axo_fact_username,      &axo_fact_realname,  &axo_fact_directory,
                        &axo_fact_shell,         &axo_fact_groupname, &axo_fact_sys_username,
                        &axo_fact_sys_directory, &axo_fact_domain,    &axo_fact_mailbox};
  for (const char** variable : all)
    if (*variable >= begin && *variable < begin + size) *variable = nullptr;
}

}  // namespace axo::client

#endif
