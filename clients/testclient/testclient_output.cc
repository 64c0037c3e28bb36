// The output of the test clients. Reads the fact variables and the fact reader of whichever
// client library the program links; both read FACT_SUPP_GROUPID the same way.
#include "clients/testclient/testclient_output.h"

#include <string.h>

#include "axo/client_common.h"

namespace axo::testclient {

namespace {

// obuf_endl ends the line and flushes it, while obuf_putc leaves it in the buffer, so a caller
// passing false must flush later.
void end_line(bool flush) {
  if (flush) {
    obuf_endl(&outbuf);
  } else {
    obuf_putc(&outbuf, '\n');
  }
}

// The null check comes before strlen, which must not be given a null pointer.
void text_line(const char* label, const char* value, bool flush) {
  obuf_write(&outbuf, label, static_cast<uint32_t>(strlen(label)));
  if (value == nullptr) value = "(null)";
  obuf_write(&outbuf, value, static_cast<uint32_t>(strlen(value)));
  end_line(flush);
}

void number_line(const char* label, uint64_t value, bool flush) {
  obuf_write(&outbuf, label, static_cast<uint32_t>(strlen(label)));
  obuf_putu(&outbuf, value);
  end_line(flush);
}

}  // namespace

// The labels are padded to 18 characters so that the values line up in one column; a new label has
// to keep that width.
void print_facts(bool flush_each_line) {
  const bool f = flush_each_line;
  text_line("user name:        ", axo_fact_username, f);
  number_line("user ID:          ", axo_fact_userid, f);
  number_line("group ID:         ", axo_fact_groupid, f);
  text_line("real name:        ", axo_fact_realname, f);
  text_line("directory:        ", axo_fact_directory, f);
  text_line("shell:            ", axo_fact_shell, f);
  text_line("group name:       ", axo_fact_groupname, f);
  text_line("system user name: ", axo_fact_sys_username, f);
  text_line("system directory: ", axo_fact_sys_directory, f);
  text_line("domain:           ", axo_fact_domain, f);
  text_line("mailbox path:     ", axo_fact_mailbox, f);
  uint64_t gid;
  // Supplementary groups are a repeated fact: one is fetched per call, and the first nonzero
  // return ends the list. With no groups the loop prints nothing.
  while (axo_client_fact_uint(FACT_SUPP_GROUPID, &gid) == 0)
    number_line("supp. group ID:   ", gid, f);
  if (!f) obuf_flush(&outbuf);
}

}  // namespace axo::testclient
