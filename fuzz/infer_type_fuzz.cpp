// Fuzzes inferType: from every starting row it gives what the walk written out gives
// (the lower-cased text searched one keyword at a time), and the real draw gives a valid type.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shaping/infer_type.h"
#include "shaping/text.h"

namespace {

std::string_view walkWrittenOut(std::string_view heading, std::string_view content, int startRow) {
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> kTable = {
      {"architecture", {"architecture", "stack", "infrastructure", "layer", "service mesh"}},
      {"convention", {"convention", "standard", "naming", "pattern", "rule", "coding"}},
      {"decision", {"decision", "chose", "strategy", "approach", "domain"}},
      {"bug", {"bug", "fix", "broken", "error", "issue", "lesson"}},
      {"plan", {"plan", "todo", "roadmap", "milestone", "phase", "task"}},
      {"research", {"research", "finding", "discovery", "analysis", "rfc"}},
  };
  std::string lower;
  shaping::appendLowerSimple(heading, &lower);
  lower += ' ';
  shaping::appendLowerSimple(content, &lower);
  for (int step = 0; step < 6; ++step) {
    const auto& row = kTable[static_cast<std::size_t>((startRow - 1 + step) % 6)];
    for (const std::string_view k : row.second) {
      if (lower.find(k) != std::string::npos) return row.first;
    }
  }
  return "observation";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = all.find('\0');
  const std::string_view heading = all.substr(0, nul);
  const std::string_view content = nul == std::string_view::npos ? std::string_view() : all.substr(nul + 1);
  static const std::set<std::string_view> kTypes = {"architecture", "convention", "decision", "bug",
                                                    "plan", "research", "observation"};
  int observations = 0;
  for (int row = 1; row <= 6; ++row) {
    const std::string_view type = shaping::inferTypeFromRow(heading, content, row);
    if (kTypes.count(type) == 0) std::abort();
    if (type == "observation") ++observations;
    if (type != walkWrittenOut(heading, content, row)) std::abort();
  }
  if (observations != 0 && observations != 6) std::abort();
  if (kTypes.count(shaping::inferType(heading, content)) == 0) std::abort();
  return 0;
}
