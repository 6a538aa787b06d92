// README's Limits and Options tables against the one table of limits, so that neither can
// change without the other.
#include "service/core/limits.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace service {
namespace {

// The rows of the first table under `heading` in README.md, without the header and rule rows.
std::vector<std::string> readmeTable(const std::string& heading) {
  std::ifstream in(std::string(TOLV_SOURCE_DIR) + "/README.md");
  std::string line;
  bool inSection = false;
  int tableLines = 0;
  std::vector<std::string> rows;
  while (std::getline(in, line)) {
    if (line.rfind("#", 0) == 0) {
      if (inSection) break;
      inSection = line == heading;
      continue;
    }
    if (!inSection) continue;
    if (line.rfind("|", 0) == 0) {
      if (++tableLines > 2) rows.push_back(line);
    } else if (tableLines > 0) {
      break;
    }
  }
  return rows;
}

std::string expectedLimitRow(const Limit& limit) {
  std::string value = formatLimit(limit);
  if (!limit.option.empty()) value += " (`" + std::string(limit.option) + "`)";
  return "| " + std::string(limit.label) + " | " + value + " | " + std::string(limit.beyond) + " |";
}

TEST(Limits, ReadmeLimitsTableIsTheTable) {
  const std::vector<std::string> rows = readmeTable("### Limits");
  ASSERT_EQ(rows.size(), limits::kAll.size()) << "README's Limits table has one row per limit of core/limits.h";
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], expectedLimitRow(*limits::kAll[i]));
}

TEST(Limits, ReadmeOptionsTableShowsEachDefault) {
  const std::vector<std::string> rows = readmeTable("### Options");
  ASSERT_FALSE(rows.empty());
  for (const Limit* limit : limits::kAll) {
    if (limit->option.empty()) continue;
    const std::string start = "| `" + std::string(limit->option) + " ";
    const std::string* found = nullptr;
    for (const auto& row : rows) {
      if (row.rfind(start, 0) == 0) found = &row;
    }
    ASSERT_NE(found, nullptr) << "README's Options table has no row for " << limit->option;
    // | `--option X` | DEFAULT | meaning |
    std::istringstream cells(*found);
    std::string cell;
    std::getline(cells, cell, '|');
    std::getline(cells, cell, '|');
    std::getline(cells, cell, '|');
    EXPECT_EQ(cell, " " + std::to_string(limit->value) + " ") << limit->option;
  }
}

TEST(Limits, Formatting) {
  EXPECT_EQ(formatLimit(limits::kRequestLine), "8 KiB");
  EXPECT_EQ(formatLimit(limits::kBody), "1 MiB");
  EXPECT_EQ(formatLimit(limits::kHeaderTimeout), "10 s");
  EXPECT_EQ(formatLimit(limits::kConnections), "4096");
  EXPECT_EQ(formatSize(100), "100 bytes");
  EXPECT_EQ(formatSize(1536), "1536 bytes");
}

}  // namespace
}  // namespace service
