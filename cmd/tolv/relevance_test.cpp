// Tests of what a hook reads a prompt to be about.
#include "cmd/tolv/relevance.h"

#include <gtest/gtest.h>

namespace tolv {
namespace {

TEST(PromptWords, AreTheSearchWordsWithoutCommonOnes) {
  EXPECT_EQ(promptWords("How do I run a single test in InvoiceShelf?"),
            (std::vector<std::string>{"run", "single", "test", "invoiceshelf"}));
  EXPECT_TRUE(promptWords("what is this and how?").empty() || promptWords("what is this and how?").size() <= 1);
}

}  // namespace
}  // namespace tolv
