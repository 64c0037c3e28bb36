/* Drives one SASL exchange from plain C through libaxo-sasl:
     sasl-c-example MECHANISM [RESPONSE]...
   The first response goes as the client's answer to the first challenge (none is sent as an
   initial response); a '|' in a response stands for a NUL byte. Prints each challenge, then the
   result and, when accepted, the user name the module gave. */
#include <stdio.h>
#include <string.h>

#include "axo/protocol.h"
#include "axo/sasl.h"

const char program[] = "sasl-c-example";

/* The responses hold passwords: the service wipes its own copies too. */
static void wipe(str *s) {
  volatile char *p = s->s;
  uint32_t i;
  for (i = 0; p != NULL && i < s->size; ++i) p[i] = 0;
}

static int load(str *s, const char *text) {
  if (!str_copys(s, text)) return 0;
  str_subst(s, '|', 0);
  return 1;
}

int main(int argc, char **argv) {
  static sasl_exchange ex;
  str challenge = {0}, response = {0};
  int next = 2;
  int result;

  if (argc < 2) return 2;
  sasl_init(&ex);
  result = sasl_start(&ex, argv[1], NULL, &challenge);
  while (result == SASL_CONTINUE && next < argc) {
    printf("challenge [%.*s]\n", (int)challenge.len, challenge.s);
    wipe(&response);
    if (!load(&response, argv[next++])) return 4;
    result = ex.step(&ex, &response, &challenge);
  }
  if (result == SASL_CONTINUE) sasl_end(&ex);
  printf("result %d\n", result);
  if (result == SASL_ACCEPTED) printf("user %s\n", axo_fact_username);
  str_free(&challenge);
  wipe(&response);
  str_free(&response);
  return result;
}
