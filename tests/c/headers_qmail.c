/* The qmail lookup library's header compiles as C. */
#include "axo/qmail.h"

int axo_headers_qmail(void);
int axo_headers_qmail(void) {
  qmail_user_entry entry = {{0}, 0, 0, {0}, 0, {0}};
  int (*check)(const qmail_user_entry *, const char *, str *) = qmail_dotfile_exists;
  return (int)sizeof entry + (int)sizeof check;
}
