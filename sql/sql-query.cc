// Query templates: one scanner of the dollar-sign syntax, three uses of it (checking a template,
// the quoted text form, and the statement with placeholders plus its values). Values come from the
// credential slots of the current request and from the environment. One request at a time.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "axo/module.h"
#include "axo/sql.h"

namespace axo::sql {
namespace {

// Letters and digits of the current locale and '_'; never a byte with the high bit set.
bool name_char(unsigned char c) { return c < 0x80 && (isalnum(c) != 0 || c == '_'); }

str scratch_name;  // the name being looked up, NUL-terminated for getenv; kept for the process

// What a variable stands for: a literal "$", a value, or nothing (an unset environment variable).
struct Value {
  enum Kind { kDollar, kSet, kUnset } kind;
  const char* s;
  uint32_t len;
};

[[nodiscard]] bool credential(int number, Value* value) {
  const str& slot = axo_module_credentials[number];
  *value = {Value::kSet, slot.s != nullptr ? slot.s : "", slot.len};
  return true;
}

[[nodiscard]] bool resolve(std::string_view name, Value* value) {
  if (name.empty()) {
    *value = {Value::kDollar, "$", 1};
    return true;
  }
  if (name == "account") return credential(CRED_ACCOUNT, value);
  if (name == "domain") return credential(CRED_DOMAIN, value);
  if (!str_copyb(&scratch_name, name.data(), static_cast<uint32_t>(name.size()))) return false;
  // A name from braces may hold a NUL-free run of anything; getenv sees it whole.
  const char* env = getenv(scratch_name.s);
  if (env == nullptr)
    *value = {Value::kUnset, nullptr, 0};
  else
    *value = {Value::kSet, env, static_cast<uint32_t>(strlen(env))};
  return true;
}

// Walks the template: `text` receives the runs outside variables, `variable` each variable's
// name (empty for "$$", "${}", and a "$" that starts no name). False when a "${" is never closed
// or a callback fails.
template <class Text, class Variable>
[[nodiscard]] bool scan(const char* t, Text&& text, Variable&& variable) {
  for (;;) {
    const char* dollar = strchr(t, '$');
    if (dollar == nullptr) return text(t, static_cast<uint32_t>(strlen(t)));
    if (dollar > t && !text(t, static_cast<uint32_t>(dollar - t))) return false;
    const char* p = dollar + 1;
    std::string_view name;
    if (*p == '$') {
      t = p + 1;
    } else if (*p == '{') {
      const char* close = strchr(p + 1, '}');
      if (close == nullptr) return false;
      name = std::string_view(p + 1, static_cast<size_t>(close - p - 1));
      t = close + 1;
    } else {
      const char* end = p;
      while (name_char(static_cast<unsigned char>(*end))) ++end;
      name = std::string_view(p, static_cast<size_t>(end - p));
      t = end;
    }
    if (!variable(name)) return false;
  }
}

[[nodiscard]] bool push_value(sql_statement* out, const char* s, uint32_t len) {
  if (out->count == out->capacity) {
    const uint32_t capacity = out->capacity == 0 ? 4 : out->capacity * 2;
    void* grown = realloc(out->values, capacity * sizeof(sql_value));
    if (grown == nullptr) return false;
    out->values = static_cast<sql_value*>(grown);
    out->capacity = capacity;
  }
  out->values[out->count++] = {s, len};
  return true;
}

[[nodiscard]] bool put_placeholder(str* text, int style, uint32_t number) {
  switch (style) {
    case SQL_PLACEHOLDER_NUMBERED_QUESTION:
      return str_catc(text, '?') && str_catu(text, number);
    case SQL_PLACEHOLDER_NUMBERED_DOLLAR:
      return str_catc(text, '$') && str_catu(text, number);
    default:
      return str_catc(text, '?');
  }
}

// Appends the bytes as one single-quoted string literal.
[[nodiscard]] bool str_catb_quoted(str* out, const char* bytes, uint32_t len) {
  if (!str_catc(out, '\'')) return false;
  uint32_t run = 0;  // bytes appended as they are, in one go
  for (uint32_t i = 0; i < len; ++i) {
    const char c = bytes[i];
    const char* escaped = c == '\'' ? "''" : c == '\\' ? "\\\\" : c == 0 ? "\\0" : nullptr;
    if (escaped == nullptr) continue;
    if (!str_catb(out, bytes + run, i - run) || !str_catb(out, escaped, 2)) return false;
    run = i + 1;
  }
  return str_catb(out, bytes + run, len - run) && str_catc(out, '\'');
}

}  // namespace
}  // namespace axo::sql

extern "C" {

int sql_query_validate(const char* tmpl) noexcept {
  return axo::sql::scan(
             tmpl, [](const char*, uint32_t) { return true; },
             [](std::string_view) { return true; })
             ? 1
             : 0;
}

int sql_query_build(const char* tmpl, str* out) noexcept {
  using axo::sql::Value;
  if (!str_alloc(out, static_cast<uint32_t>(strlen(tmpl)))) return 0;
  str_truncate(out, 0);
  return axo::sql::scan(
             tmpl, [out](const char* s, uint32_t n) { return str_catb(out, s, n) != 0; },
             [out](std::string_view name) {
               Value v;
               if (!axo::sql::resolve(name, &v)) return false;
               if (v.kind == Value::kDollar) return str_catc(out, '$') != 0;
               return v.kind == Value::kUnset || axo::sql::str_catb_quoted(out, v.s, v.len);
             })
             ? 1
             : 0;
}

int sql_query_statement(const char* tmpl, int style, sql_statement* out) noexcept {
  using axo::sql::Value;
  if (!str_alloc(&out->text, static_cast<uint32_t>(strlen(tmpl)))) return 0;
  str_truncate(&out->text, 0);
  out->count = 0;
  return axo::sql::scan(
             tmpl, [out](const char* s, uint32_t n) { return str_catb(&out->text, s, n) != 0; },
             [out, style](std::string_view name) {
               Value v;
               if (!axo::sql::resolve(name, &v)) return false;
               if (v.kind == Value::kDollar) return str_catc(&out->text, '$') != 0;
               if (v.kind == Value::kUnset) return true;
               return axo::sql::push_value(out, v.s, v.len) &&
                      axo::sql::put_placeholder(&out->text, style, out->count);
             })
             ? 1
             : 0;
}

void sql_statement_free(sql_statement* statement) noexcept {
  str_free(&statement->text);
  free(statement->values);
  statement->values = nullptr;
  statement->count = 0;
  statement->capacity = 0;
}

}  // extern "C"
