// Tests of the keyword search, the ring walk and the draw of its starting row.
#include "shaping/infer_type.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/shaping_reference.h"

namespace shaping {
namespace {

// Every keyword, with the type of its row; no keyword holds one of another row.
TEST(InferType, EveryKeywordGivesItsRowFromEveryStartRow) {
  // These pairs repeat the keyword table of the search by hand, so a keyword moved, dropped or
  // misspelt there fails here.
  static const struct {
    const char* keyword;
    const char* type;
  } kKeywords[] = {
      {"architecture", "architecture"},
      {"stack", "architecture"},
      {"infrastructure", "architecture"},
      {"layer", "architecture"},
      {"service mesh", "architecture"},
      {"convention", "convention"},
      {"standard", "convention"},
      {"naming", "convention"},
      {"pattern", "convention"},
      {"rule", "convention"},
      {"coding", "convention"},
      {"decision", "decision"},
      {"chose", "decision"},
      {"strategy", "decision"},
      {"approach", "decision"},
      {"domain", "decision"},
      {"bug", "bug"},
      {"fix", "bug"},
      {"broken", "bug"},
      {"error", "bug"},
      {"issue", "bug"},
      {"lesson", "bug"},
      {"plan", "plan"},
      {"todo", "plan"},
      {"roadmap", "plan"},
      {"milestone", "plan"},
      {"phase", "plan"},
      {"task", "plan"},
      {"research", "research"},
      {"finding", "research"},
      {"discovery", "research"},
      {"analysis", "research"},
      {"rfc", "research"},
  };
  // Each text matches a single row, so the walk must come round to it from wherever it starts;
  // from row 6, for example, a row 5 keyword is reached on the last of the six steps.
  for (const auto& k : kKeywords) {
    for (int row = 1; row <= 6; ++row) {
      SCOPED_TRACE(std::string(k.keyword) + " from row " + std::to_string(row));
      EXPECT_EQ(inferTypeFromRow(k.keyword, "", row), k.type);
      // Here the keyword sits in the content with an "s" glued to its end, so a match must not
      // depend on a word boundary.
      EXPECT_EQ(inferTypeFromRow("Notes", std::string("see the ") + k.keyword + "s here", row), k.type);
    }
  }
}

// No text here holds keywords of two different rows, so one expected type serves all six starting
// rows. Cases such as "Debugging" and "explanation" show that a keyword counts inside a longer
// word.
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
      {"\xD0\x9E\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0 BUG", "\xCE\xA3\xCE\xA6\xCE\x91\xCE\x9B\xCE\x9C\xCE\x91",
       "bug"},
      {"\xEF\xBC\xA2\xEF\xBC\xB5\xEF\xBC\xA7", "", "observation"},  // fullwidth letters stay
      // Invalid bytes stay as they are and break a keyword.
      {"bu\xFFg", "", "observation"},
      {"\xFF"
       "BUG\x80",
       "", "bug"},
  };
  for (const auto& c : kCases) {
    for (int row = 1; row <= 6; ++row) {
      SCOPED_TRACE(std::string(c.heading) + " / " + c.content + " from row " + std::to_string(row));
      EXPECT_EQ(inferTypeFromRow(c.heading, c.content, row), c.type);
    }
  }
  // The starting row is random in this call, but "service mesh" belongs to row 1 alone and no
  // other row matches, so the result is the same for every draw. The keyword exists only across
  // the joint of heading and content.
  EXPECT_EQ(inferType("Service", "mesh rollout"), "architecture");
}

TEST(InferType, CrossRowTextsFollowTheRing) {
  static const struct {
    const char* heading;
    const char* content;
    // Index 0 is the answer for starting row 1. For "RFC" with "layer naming", rows 1, 2 and 6
    // match: a start at row 3 passes 3, 4 and 5 and stops at 6, giving "research".
    std::array<const char*, 6> byStartRow;
  } kCases[] = {
      {"Fix plan", "Steps.", {"bug", "bug", "bug", "bug", "plan", "bug"}},
      {"Architecture decision",
       "",
       {"architecture", "decision", "decision", "architecture", "architecture", "architecture"}},
      {"RFC", "layer naming", {"architecture", "convention", "research", "research", "research", "research"}},
      {"Every row",
       "stack rule domain bug task rfc",
       {"architecture", "convention", "decision", "bug", "plan", "research"}},
  };
  for (const auto& c : kCases) {
    for (int row = 1; row <= 6; ++row) {
      SCOPED_TRACE(std::string(c.heading) + " from row " + std::to_string(row));
      EXPECT_EQ(inferTypeFromRow(c.heading, c.content, row), c.byStartRow[static_cast<std::size_t>(row - 1)]);
    }
  }
}

// The content is long enough to be searched as four parts. Its 1048585 bytes give a part size of
// 262146, so the joint loop stops at 262144 and the keyword lies in the 67 bytes left of the last
// part, which only the closing scan reads. Starting at row 1 rules out an early end, since "plan"
// is row 5.
TEST(InferType, LongSectionIsSearchedWhole) {
  std::string content(1 << 20, 'a');
  content += "Milestone";
  EXPECT_EQ(inferTypeFromRow("", content, 1), "plan");
}

// The walk written out keyword by keyword.
constexpr auto naiveType = testsupport::walkKeywordByKeyword;

// Random texts built from keyword fragments, overlapping prefixes and non-ASCII letters give
// the same type as the one-keyword-at-a-time search, from every starting row.
TEST(InferType, AgreesWithTheSearchOneKeywordAtATime) {
  // Neighbouring pieces can complete a keyword ("stand" then "ard") or break off inside one. The
  // capitals test case folding, U+0130 and U+212A lower-case to "i" and "k", and the lone 0xFF
  // byte is invalid UTF-8 that must interrupt a match.
  static const char* const kPieces[] = {
      "arch",  "itecture", "sta",   "ck",  "infra", "structure", "lay",      "er",           "service",  " mesh",
      "conv",  "ention",   "stand", "ard", "nam",   "ing",       "patt",     "ern",          "ru",       "le",
      "cod",   "deci",     "sion",  "cho", "se",    "strat",     "egy",      "appro",        "ach",      "dom",
      "ain",   "bu",       "g",     "fi",  "x",     "bro",       "ken",      "err",          "or",       "iss",
      "ue",    "less",     "on",    "pla", "n",     "to",        "do",       "road",         "map",      "mile",
      "stone", "pha",      "ta",    "sk",  "resea", "rch",       "find",     "disco",        "very",     "anal",
      "ysis",  "rf",       "c",     " ",   "\n",    "A",         "\xC4\xB0", "\xE2\x84\xAA", "\xC3\x89", "\xFF",
      "S",     "T",        "FIX",
  };
  // The fixed seed repeats the same texts on each run with the same standard library, so a failing
  // case can be reproduced.
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kPieces) - 1);
  auto randomText = [&](int pieces) {
    std::string t;
    for (int n = pieces; n > 0; --n) t += kPieces[pick(rng)];
    return t;
  };
  // Zero pieces are allowed, so an empty heading, an empty content or both come up as well.
  std::uniform_int_distribution<int> length(0, 12);
  // Twelve pieces of at most nine bytes make at most 108 bytes, below the 512 at which the content
  // is split, so this loop exercises the plain one-piece scan.
  for (int i = 0; i < 20000; ++i) {
    const std::string heading = randomText(length(rng));
    const std::string content = randomText(length(rng));
    for (int row = 1; row <= 6; ++row) {
      // A fatal assertion ends the test at the first mismatch instead of printing thousands of
      // them.
      ASSERT_EQ(inferTypeFromRow(heading, content, row), naiveType(heading, content, row))
          << "heading \"" << heading << "\" content \"" << content << "\" row " << row;
    }
  }
  // Long sections are searched in parts side by side: a keyword anywhere, across the joints
  // of the parts too, must be found, and the search must end on every kind of byte.
  const std::string filler(4096, 'y');
  for (int i = 0; i < 3000; ++i) {
    std::string content = randomText(500);
    const std::string keyword = randomText(3);
    // The insertion point may fall inside a multi-byte character, which leaves invalid bytes on
    // either side of the inserted text.
    const std::size_t at = std::uniform_int_distribution<std::size_t>(0, content.size())(rng);
    content = content.substr(0, at) + keyword + content.substr(at);
    // Every other case gets 0 to 96 filler bytes in front, which shifts the text against the
    // eight-byte steps and the part joints. No keyword begins with "y", so the filler adds no
    // match of its own.
    if (i % 2 == 0) content = filler.substr(0, at % 97) + content;
    for (int row = 1; row <= 6; ++row) {
      ASSERT_EQ(inferTypeFromRow("Notes", content, row), naiveType("Notes", content, row))
          << "case " << i << " row " << row;
    }
  }
}

// Loose bounds, more than six standard deviations wide.
TEST(DrawStartRow, RowOneThreeEighthsOthersOneEighth) {
  std::mt19937_64 engine(std::random_device{}());
  // Slot 0 stays unused so that a row number can index the array directly; the range checks in the
  // loop must come before that use.
  std::array<int, 7> counts{};
  constexpr int kDraws = 80000;
  for (int i = 0; i < kDraws; ++i) {
    const int row = drawStartRow(engine);
    ASSERT_GE(row, 1);
    ASSERT_LE(row, 6);
    ++counts[static_cast<std::size_t>(row)];
  }
  // 30000 draws are expected here with a standard deviation of about 137; for each other row it is
  // 10000 with about 94.
  EXPECT_NEAR(counts[1], kDraws * 3 / 8, 900);
  for (int row = 2; row <= 6; ++row) {
    SCOPED_TRACE(row);
    EXPECT_NEAR(counts[static_cast<std::size_t>(row)], kDraws / 8, 600);
  }
}

// "Fix plan" matches rows 4 and 5. Only a start at row 5 meets "plan" first; row 6 wraps round to
// row 4 and gives "bug". The share of "plan" therefore measures how often inferType really draws
// row 5.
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
  // 2000 are expected with a standard deviation of about 42, so a chance failure is very unlikely
  // although the engine's seed differs between runs.
  EXPECT_NEAR(plan, kCalls / 8, 300);
}

}  // namespace
}  // namespace shaping
