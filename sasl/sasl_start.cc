// Beginning an exchange: the enabled mechanism of the name the client asked for.
#include "sasl/sasl_internal.h"

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII letters alone fold, whatever locale the service has set.
bool same_name(const char* a, const char* b) {
  for (; *a != 0 && lower(*a) == lower(*b); ++a, ++b) {
  }
  return *a == *b;
}

}  // namespace

extern "C" int sasl_start(sasl_exchange* exchange, const char* mechanism, const str* initial,
                          str* challenge) noexcept {
  const sasl_mechanism* row = sasl_mechanisms;
  while (row != nullptr && !same_name(row->name, mechanism)) row = row->next;
  if (row == nullptr) return SASL_UNKNOWN_MECHANISM;
  // What an abandoned exchange left in the record goes before the new one begins.
  sasl_end(exchange);
  exchange->mechanism = row;
  return row->start(exchange, initial, challenge);
}
