/* The protocol-1 client header compiles as C. */
#include "axo/v1client.h"

int axo_headers_v1(void);
int axo_headers_v1(void) { return sizeof(axo_packet); }
