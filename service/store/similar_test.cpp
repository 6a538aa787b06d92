// Tests of the word shingles and the pairs of near-duplicate texts among many.
#include "service/store/similar.h"

#include <gtest/gtest.h>

#include <string>

namespace service {
namespace {

const std::string kSection =
    "Deploy steps\n\nRun make deploy from the release branch, then check the health page and the error rate for "
    "ten minutes before announcing the release in the team channel.";

TEST(Similar, TextsAreAsNearAsTheirWordShinglesWhateverTheirMarksAndCase) {
  static const struct {
    const char* why;
    std::string a;
    std::string b;
    double least;
    double most;
  } kCases[] = {
      {"the same text", kSection, kSection, 1, 1},
      {"case, blanks and Markdown's marks do not count", kSection, "## DEPLOY   steps\n\n**Run** `make deploy` from the "
       "release branch, then check the health page and the error rate for ten minutes before announcing the release "
       "in the team channel!", 1, 1},
      {"a sentence added", kSection, kSection + " Roll back with make rollback if the rate rises.", 0.6, 0.8},
      {"one word changed in a long text", kSection, "Deploy steps\n\nRun make deploy from the main branch, then check "
       "the health page and the error rate for ten minutes before announcing the release in the team channel.", 0.75,
       0.95},
      {"templated entries share no run of three words", "Changelog entry 1\n\nReleased build 1.",
       "Changelog entry 2\n\nReleased build 2.", 0, 0},
      {"other texts", kSection, "Cache design\n\nHot rows stay for sixty seconds; see the notes.", 0, 0.05},
      {"short texts are one shingle", "Use SQLite", "use sqlite", 1, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const double similarity = similarityOf(shinglesOf(c.a), shinglesOf(c.b));
    EXPECT_GE(similarity, c.least);
    EXPECT_LE(similarity, c.most);
  }
  EXPECT_TRUE(shinglesOf(" ## -- ").empty());
}

TEST(Similar, FindsTheNearPairsAmongManyOthersAndNoOthers) {
  std::vector<Shingles> sets;
  // 500 distinct texts, two near copies among them, and one text without words.
  for (int i = 0; i < 500; ++i) {
    sets.push_back(shinglesOf("Note " + std::to_string(i) + " about topic " + std::to_string(i * 7919 % 1009) +
                              " with detail " + std::to_string(i * 31) + " and more " + std::to_string(i * 17)));
  }
  sets[120] = shinglesOf(kSection);
  sets[377] = shinglesOf(kSection + " Roll back with make rollback.");
  sets.push_back({});
  sets.push_back({});
  bool complete = false;
  const std::vector<SimilarPair> pairs = similarPairs(sets, 0.5, 200000, &complete);
  EXPECT_TRUE(complete);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first, 120u);
  EXPECT_EQ(pairs[0].second, 377u);
  EXPECT_GT(pairs[0].similarity, 0.8);
  // Texts that all look alike are checked up to the bound, and said to be.
  const std::vector<Shingles> alike(100, shinglesOf(kSection));
  EXPECT_EQ(similarPairs(alike, 0.5, 50, &complete).size(), 50u);
  EXPECT_FALSE(complete);
  EXPECT_EQ(similarPairs(alike, 0.5).size(), 100u * 99 / 2);
}

}  // namespace
}  // namespace service
