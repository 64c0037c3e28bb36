// cdb files made by tinycdb's own `cdb` tool, an independent writer, from records a test gives.
#ifndef AXO_TESTS_SUPPORT_CDBTOOL_H
#define AXO_TESTS_SUPPORT_CDBTOOL_H

#include <string>
#include <utility>
#include <vector>

namespace axo::test {

using CdbRecords = std::vector<std::pair<std::string, std::string>>;

// Writes the records (keys and values may hold any bytes) into a cdb file at `path` with
// `cdb -c`, which builds it beside the path and renames it into place. Fails the test on error.
void make_cdb(const std::string& path, const CdbRecords& records);

}  // namespace axo::test

#endif
