// Fuzzes the query-template scanner: the input is split at its first two NUL bytes into a
// template, an account and a domain. The three uses of the scanner must agree on whether the
// template is usable, and the statement must carry one value per quoted value of the text form.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "axo/module.h"
#include "axo/sql.h"

extern "C" {
str axo_module_credentials[AXO_CRED_SLOTS];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    setenv("AXO_FUZZ_SET", "it's \\ set", 1);
    setenv("AXO_FUZZ_EMPTY", "", 1);
    return true;
  }();
  (void)once;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string tmpl(input.substr(0, input.find('\0')));
  input.remove_prefix(std::min(input.size(), tmpl.size() + 1));
  const std::string_view account = input.substr(0, input.find('\0'));
  input.remove_prefix(std::min(input.size(), account.size() + 1));
  if (!str_copyb(&axo_module_credentials[CRED_ACCOUNT], account.data(),
                 static_cast<uint32_t>(account.size())) ||
      !str_copyb(&axo_module_credentials[CRED_DOMAIN], input.data(),
                 static_cast<uint32_t>(input.size())))
    abort();

  static str text;
  static sql_statement statement;
  const int valid = sql_query_validate(tmpl.c_str());
  const int built = sql_query_build(tmpl.c_str(), &text);
  for (int style : {SQL_PLACEHOLDER_QUESTION, SQL_PLACEHOLDER_NUMBERED_QUESTION,
                    SQL_PLACEHOLDER_NUMBERED_DOLLAR}) {
    const int made = sql_query_statement(tmpl.c_str(), style, &statement);
    if (valid != built || valid != made) abort();
    if (!made) continue;
    for (uint32_t i = 0; i < statement.count; ++i) {
      const sql_value& v = statement.values[i];
      // Each value is a credential or an environment variable, whole and NUL-terminated.
      if (v.s == nullptr || v.s[v.len] != 0) abort();
    }
    if (statement.text.len > text.len + statement.count * 11) abort();
  }
  return 0;
}
