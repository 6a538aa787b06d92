// Memory type of a section: a keyword search over its lower-cased text in a random row order.
#include "shaping/infer_type.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "shaping/text.h"

namespace shaping {
namespace {

struct KeywordRow {
  std::string_view type;
  std::array<std::string_view, 6> keywords;  // unused slots stay empty
};

// The six rows of the ring, in row order; keywords are tried in the order given.
constexpr std::array<KeywordRow, 6> kRows = {{
    {"architecture", {"architecture", "stack", "infrastructure", "layer", "service mesh"}},
    {"convention", {"convention", "standard", "naming", "pattern", "rule", "coding"}},
    {"decision", {"decision", "chose", "strategy", "approach", "domain"}},
    {"bug", {"bug", "fix", "broken", "error", "issue", "lesson"}},
    {"plan", {"plan", "todo", "roadmap", "milestone", "phase", "task"}},
    {"research", {"research", "finding", "discovery", "analysis", "rfc"}},
}};

constexpr std::string_view kNoMatch = "observation";

std::mt19937_64 makeEngine() {
  try {
    std::random_device device;
    return std::mt19937_64((static_cast<std::uint64_t>(device()) << 32) ^ device());
  } catch (...) {
    // No entropy source: the clock is still a fine seed for a walk order.
    return std::mt19937_64(static_cast<std::uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count()));
  }
}

}  // namespace

int drawStartRow(std::mt19937_64& engine) {
  // Eight equal outcomes: three start at row 1, one each at rows 2 to 6.
  std::uniform_int_distribution<int> eighths(0, 7);
  const int draw = eighths(engine);
  return draw < 3 ? 1 : draw - 1;
}

std::string_view inferTypeFromRow(std::string_view heading, std::string_view content, int startRow) {
  if (startRow < 1 || startRow > 6) startRow = 1;
  std::string lower;
  lower.reserve(heading.size() + 1 + content.size());
  appendLowerSimple(heading, &lower);
  lower.push_back(' ');
  appendLowerSimple(content, &lower);
  const std::string_view text = lower;

  for (int step = 0; step < 6; ++step) {
    const KeywordRow& row = kRows[static_cast<std::size_t>((startRow - 1 + step) % 6)];
    for (const std::string_view keyword : row.keywords) {
      if (!keyword.empty() && text.find(keyword) != std::string_view::npos) return row.type;
    }
  }
  return kNoMatch;
}

std::string_view inferType(std::string_view heading, std::string_view content) {
  static std::mt19937_64 engine = makeEngine();
  return inferTypeFromRow(heading, content, drawStartRow(engine));
}

}  // namespace shaping
