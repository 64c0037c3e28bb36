// The client option file of axo-mysql, checked before the connector reads it: lines of
// "[group]", "option" or "option = value", comments and "!include"s. Pure functions over bytes.
#ifndef AXO_MODULES_MYSQL_MYSQL_OPTIONS_H
#define AXO_MODULES_MYSQL_MYSQL_OPTIONS_H

#include <stdint.h>

#include <string_view>

namespace axo::mysql {

struct OptionsCheck {
  bool ok = false;
  uint32_t line = 0;          // the line at fault, counted from 1; 0 for the file as a whole
  const char* why = nullptr;  // what is wrong, when not ok
};

// Whether `content` is an option file with a [client] group that the connector can read whole.
OptionsCheck check_options(std::string_view content);

}  // namespace axo::mysql

#endif
