// Tests of the keyword search, the ring walk and the draw of its starting row.
#include "shaping/infer_type.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace shaping {
namespace {

// Every keyword, with the type of its row; no keyword holds one of another row.
TEST(InferType, EveryKeywordGivesItsRowFromEveryStartRow) {
  static const struct {
    const char* keyword;
    const char* type;
  } kKeywords[] = {
      {"architecture", "architecture"}, {"stack", "architecture"}, {"infrastructure", "architecture"},
      {"layer", "architecture"},        {"service mesh", "architecture"},
      {"convention", "convention"},     {"standard", "convention"}, {"naming", "convention"},
      {"pattern", "convention"},        {"rule", "convention"},     {"coding", "convention"},
      {"decision", "decision"},         {"chose", "decision"},      {"strategy", "decision"},
      {"approach", "decision"},         {"domain", "decision"},
      {"bug", "bug"},                   {"fix", "bug"},             {"broken", "bug"},
      {"error", "bug"},                 {"issue", "bug"},           {"lesson", "bug"},
      {"plan", "plan"},                 {"todo", "plan"},           {"roadmap", "plan"},
      {"milestone", "plan"},            {"phase", "plan"},          {"task", "plan"},
      {"research", "research"},         {"finding", "research"},    {"discovery", "research"},
      {"analysis", "research"},         {"rfc", "research"},
  };
  for (const auto& k : kKeywords) {
    for (int row = 1; row <= 6; ++row) {
      SCOPED_TRACE(std::string(k.keyword) + " from row " + std::to_string(row));
      EXPECT_EQ(inferTypeFromRow(k.keyword, "", row), k.type);
      EXPECT_EQ(inferTypeFromRow("Notes", std::string("see the ") + k.keyword + "s here", row), k.type);
    }
  }
}

TEST(InferType, SingleRowTextsFromEveryStartRow) {
  static const struct {
    const char* heading;
    const char* content;
    const char* type;
  } kCases[] = {
      {"Deploy steps", "Run the script.", "observation"},
      {"", "", "observation"},
      {"Debugging notes", "See below.", "bug"},
      {"Prefix handling", "See below.", "bug"},
      {"A long explanation", "", "plan"},
      {"Service", "mesh rollout", "architecture"},
      {"ROADMAP", "Q3 items", "plan"},
      {"Naming RULES", "Coding STANDARD", "convention"},
      // One space joins heading and content, nothing else.
      {"Road", "map", "observation"},
      {"Servicemesh", "", "observation"},
      {"Service ", "mesh", "observation"},
      {"Service\n", "mesh", "observation"},
      // Simple lower-casing beyond ASCII: U+0130 gives "i", KELVIN SIGN gives "k".
      {"\xC4\xB0SSUE", "", "bug"},
      {"Tas\xE2\x84\xAA list", "", "plan"},
      {"\xD0\x9E\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0 BUG", "\xCE\xA3\xCE\xA6\xCE\x91\xCE\x9B\xCE\x9C\xCE\x91", "bug"},
      {"\xEF\xBC\xA2\xEF\xBC\xB5\xEF\xBC\xA7", "", "observation"},  // fullwidth letters stay
      // Invalid bytes stay as they are and break a keyword.
      {"bu\xFFg", "", "observation"},
      {"\xFF" "BUG\x80", "", "bug"},
  };
  for (const auto& c : kCases) {
    for (int row = 1; row <= 6; ++row) {
      SCOPED_TRACE(std::string(c.heading) + " / " + c.content + " from row " + std::to_string(row));
      EXPECT_EQ(inferTypeFromRow(c.heading, c.content, row), c.type);
    }
  }
  EXPECT_EQ(inferType("Service", "mesh rollout"), "architecture");
}

TEST(InferType, CrossRowTextsFollowTheRing) {
  static const struct {
    const char* heading;
    const char* content;
    std::array<const char*, 6> byStartRow;
  } kCases[] = {
      {"Fix plan", "Steps.", {"bug", "bug", "bug", "bug", "plan", "bug"}},
      {"Architecture decision", "", {"architecture", "decision", "decision", "architecture",
                                     "architecture", "architecture"}},
      {"RFC", "layer naming", {"architecture", "convention", "research", "research",
                               "research", "research"}},
      {"Every row", "stack rule domain bug task rfc",
       {"architecture", "convention", "decision", "bug", "plan", "research"}},
  };
  for (const auto& c : kCases) {
    for (int row = 1; row <= 6; ++row) {
      SCOPED_TRACE(std::string(c.heading) + " from row " + std::to_string(row));
      EXPECT_EQ(inferTypeFromRow(c.heading, c.content, row), c.byStartRow[static_cast<std::size_t>(row - 1)]);
    }
  }
}

TEST(InferType, LongSectionIsSearchedWhole) {
  std::string content(1 << 20, 'a');
  content += "Milestone";
  EXPECT_EQ(inferTypeFromRow("", content, 1), "plan");
}

// Loose bounds, more than six standard deviations wide.
TEST(DrawStartRow, RowOneThreeEighthsOthersOneEighth) {
  std::mt19937_64 engine(std::random_device{}());
  std::array<int, 7> counts{};
  constexpr int kDraws = 80000;
  for (int i = 0; i < kDraws; ++i) {
    const int row = drawStartRow(engine);
    ASSERT_GE(row, 1);
    ASSERT_LE(row, 6);
    ++counts[static_cast<std::size_t>(row)];
  }
  EXPECT_NEAR(counts[1], kDraws * 3 / 8, 900);
  for (int row = 2; row <= 6; ++row) {
    SCOPED_TRACE(row);
    EXPECT_NEAR(counts[static_cast<std::size_t>(row)], kDraws / 8, 600);
  }
}

TEST(InferType, RealDrawStartsAtRowFiveOneCallInEight) {
  constexpr int kCalls = 16000;
  int plan = 0;
  int bug = 0;
  for (int i = 0; i < kCalls; ++i) {
    const std::string_view type = inferType("Fix plan", "Steps.");
    plan += type == "plan";
    bug += type == "bug";
  }
  EXPECT_EQ(plan + bug, kCalls);
  EXPECT_NEAR(plan, kCalls / 8, 300);
}

}  // namespace
}  // namespace shaping
