/* Every public header of the protocol-2 side compiles as C. */
#include "axo/client.h"
#include "axo/export.h"
#include "axo/module.h"
#include "axo/nub.h"
#include "axo/protocol.h"
#include "axo/sasl.h"
#include "axo/sql.h"

int axo_headers_v2(void);
int axo_headers_v2(void) {
  return sizeof(axo_packet) + sizeof(axo_credential) + sizeof(sasl_exchange) +
         sizeof(sql_statement) + ERR_FATAL;
}
