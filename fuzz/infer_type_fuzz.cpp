// Fuzzes inferType: from every starting row it gives what the walk written out gives
// (the lower-cased text searched one keyword at a time), and the real draw gives a valid type.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "shaping/infer_type.h"
#include "tests/support/shaping_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = all.find('\0');
  const std::string_view heading = all.substr(0, nul);
  const std::string_view content = nul == std::string_view::npos ? std::string_view() : all.substr(nul + 1);
  static const std::set<std::string_view> kTypes = {"architecture", "convention", "decision",   "bug",
                                                    "plan",         "research",   "observation"};
  int observations = 0;
  for (int row = 1; row <= 6; ++row) {
    const std::string_view type = shaping::inferTypeFromRow(heading, content, row);
    if (kTypes.count(type) == 0) std::abort();
    if (type == "observation") ++observations;
    if (type != testsupport::walkKeywordByKeyword(heading, content, row)) std::abort();
  }
  if (observations != 0 && observations != 6) std::abort();
  if (kTypes.count(shaping::inferType(heading, content)) == 0) std::abort();
  return 0;
}
