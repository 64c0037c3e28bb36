/*
 * Writes records as the length-prefixed text that `cdb -c` reads, and runs the tool on it.
 */
#include "tests/support/cdbtool.h"

#include <gtest/gtest.h>

#include "tests/support/testkit.h"

namespace axo::test {

void make_cdb(const std::string& path, const CdbRecords& records) {
  std::string input;
  for (const auto& [key, value] : records)
    input += "+" + std::to_string(key.size()) + "," + std::to_string(value.size()) + ":" + key +
             "->" + value + "\n";
  // An empty line ends the list, even when there are no records.
  input += "\n";
  const Outcome made = run({{"cdb", "-c", path}, input});
  ASSERT_EQ(0, made.status) << "cdb -c " << path << ": " << made.err;
}

}  // namespace axo::test
