// Tests of the relevance floor: what a prompt's memories must cover to be put before the
// assistant.
#include "cmd/tolv/relevance.h"

#include <gtest/gtest.h>

namespace tolv {
namespace {

Hit hit(std::int64_t id, const std::string& content) {
  Hit h;
  h.row.id = id;
  h.row.memory.content = content;
  return h;
}

TEST(PromptWords, AreTheSearchWordsWithoutCommonOnes) {
  EXPECT_EQ(promptWords("How do I run a single test in InvoiceShelf?"),
            (std::vector<std::string>{"run", "single", "test", "invoiceshelf"}));
  EXPECT_TRUE(promptWords("what is this and how?").empty() || promptWords("what is this and how?").size() <= 1);
}

TEST(RelevantHits, KeepWhatCoversThePromptAndDropWhatDoesNot) {
  const std::vector<Hit> hits = {
      hit(1, "Testing\n\nRun a single test with php artisan test --filter=Name in InvoiceShelf."),
      hit(2, "Deploys\n\nWe run the deploy script on Fridays."),
      hit(3, "Test data\n\nFixtures live in tests/fixtures."),
  };
  static const struct {
    const char* prompt;
    std::vector<std::int64_t> kept;
  } kCases[] = {
      {"how do I run a single test in invoiceshelf", {1}},
      {"running single tests", {1}},
      {"write a haiku about autumn leaves", {}},
      {"what time is it", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.prompt);
    std::vector<std::int64_t> ids;
    for (const auto& h : relevantHits(c.prompt, hits, 0.5, 3)) ids.push_back(h.row.id);
    EXPECT_EQ(ids, c.kept);
  }
  // At most the count asked for, best first as recalled.
  const std::vector<Hit> same = {hit(4, "invoiceshelf tests"), hit(5, "invoiceshelf tests run"),
                                 hit(6, "invoiceshelf test runner")};
  EXPECT_EQ(relevantHits("invoiceshelf tests", same, 0.5, 2).size(), 2u);
  EXPECT_EQ(relevantHits("invoiceshelf tests", same, 0.5, 2).front().row.id, 4);
}

}  // namespace
}  // namespace tolv
