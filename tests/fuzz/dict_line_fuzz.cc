// libFuzzer target: any bytes as the lines of a dictionary file, read as a list and as a map. An
// entry's key and value must lie inside the line, without blanks at their ends.
#include <stdint.h>
#include <stdlib.h>

#include <string_view>

#include "util/dict_line.h"

namespace {

bool inside(std::string_view part, std::string_view line) {
  return part.empty() ||
         (part.data() >= line.data() && part.data() + part.size() <= line.data() + line.size());
}

bool trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  return s.empty() || (!blank(s.front()) && !blank(s.back()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    for (char sep : {'\0', ':'}) {
      std::string_view key, value;
      if (axo::util::dict_parse_line(line, sep, &key, &value) != axo::util::DictLine::kEntry)
        continue;
      if (!inside(key, line) || !inside(value, line) || !trimmed(key) || !trimmed(value)) abort();
      if (sep == 0 && (key.empty() || key.front() == '#')) abort();
    }
  }
  return 0;
}
