// Tests of the buffer budget's arithmetic, without a socket.
//
// What a connection may read as the budget fills, one peer's half, the reserve kept for small
// requests, and when requests may go to their handlers.
#include "service/http/budget.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace service::http {
namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// What others hold when a holder of peer "a" asks what it may read.
TEST(BufferBudget, ReadAllowanceAsTheBudgetFills) {
  static const struct {
    const char* name;
    std::size_t budget;
    std::vector<std::pair<std::string, std::size_t>> others;  // peer, bytes held
    std::size_t held;                                         // by the one asking
    std::uint64_t declaredBody;
    std::size_t allowance;
  } kCases[] = {
      {"an empty budget: a whole read buffer", 1 * kMiB, {}, 0, 0, kReadBufferBytes},
      {"room for one more buffer", 1 * kMiB, {{"b", 1 * kMiB - kReadBufferBytes}}, 0, 0, kReadBufferBytes},
      {"spent: a small read from the reserve", 1 * kMiB, {{"b", 1 * kMiB}}, 0, 0, kSmallestShareBytes},
      {"spent, holding little: still the reserve", 1 * kMiB, {{"b", 1 * kMiB}}, 60 * kKiB, 0, kSmallestShareBytes},
      {"spent, holding 64 KiB: waits", 1 * kMiB, {{"b", 1 * kMiB}}, kSmallHoldingBytes, 0, 0},
      {"spent, a small declared body: the reserve", 1 * kMiB, {{"b", 1 * kMiB}}, 0, 60 * kKiB, kSmallestShareBytes},
      {"spent, a large declared body: waits", 1 * kMiB, {{"b", 1 * kMiB}}, 0, kSmallHoldingBytes, 0},
      {"the peer holds half: only the reserve",
       4 * kMiB,
       {{"a", 2 * kMiB - kReadBufferBytes + 1}},
       0,
       0,
       kSmallestShareBytes},
      {"another peer holds half: a whole buffer", 4 * kMiB, {{"b", 2 * kMiB}}, 0, 0, kReadBufferBytes},
      {"budget and reserve spent: waits",
       1 * kMiB,
       {{"b", 1 * kMiB + kReserveBytes - kSmallestShareBytes + 1}},
       0,
       0,
       0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BufferBudget budget(c.budget);
    for (const auto& [peer, bytes] : c.others) budget.recount(peer, 0, bytes);
    budget.recount("a", 0, c.held);
    EXPECT_EQ(budget.readAllowance("a", c.held, c.declaredBody), c.allowance);
  }
}

// The reserve is shared: once many hold part of it, a holder holding more than its part waits,
// while one holding less than the smallest share still reads.
TEST(BufferBudget, TheReserveIsSharedAmongItsHolders) {
  BufferBudget budget(1 * kMiB);
  budget.recount("big", 0, 1 * kMiB);
  for (int i = 0; i < 999; ++i) budget.recount("p" + std::to_string(i), 0, 1);
  ASSERT_EQ(budget.holders(), 1000u);  // a share of the reserve: 16 MiB / 1001, about 16 KiB
  EXPECT_EQ(budget.readAllowance("x", 20 * kKiB, 0), 0u);
  EXPECT_EQ(budget.readAllowance("x", 12 * kKiB, 0), kSmallestShareBytes);
  for (int i = 0; i < 4000; ++i) budget.recount("q" + std::to_string(i), 0, 1);
  EXPECT_EQ(budget.readAllowance("x", 12 * kKiB, 0), 0u) << "the share is below 4 KiB";
  EXPECT_EQ(budget.readAllowance("x", 4 * kKiB, 0), kSmallestShareBytes) << "but never below 8 KiB";
}

TEST(BufferBudget, CountsHoldersAndPeersAsTheyChange) {
  BufferBudget budget(1 * kMiB);
  budget.recount("a", 0, 100);
  budget.recount("a", 0, 50);
  budget.recount("b", 0, 10);
  EXPECT_EQ(budget.held(), 160u);
  EXPECT_EQ(budget.holders(), 3u);
  EXPECT_EQ(budget.heldBy("a"), 150u);
  budget.recount("a", 100, 30);
  EXPECT_EQ(budget.heldBy("a"), 80u);
  EXPECT_EQ(budget.holders(), 3u);
  budget.recount("a", 30, 0);
  budget.recount("a", 50, 0);
  EXPECT_EQ(budget.heldBy("a"), 0u);
  EXPECT_EQ(budget.holders(), 1u);
  EXPECT_EQ(budget.held(), 10u);
  EXPECT_FALSE(budget.exceeded());
  budget.recount("b", 10, 1 * kMiB + 1);
  EXPECT_TRUE(budget.exceeded());
  EXPECT_FALSE(budget.reserveSpent());
  budget.recount("b", 1 * kMiB + 1, 1 * kMiB + kReserveBytes);
  EXPECT_TRUE(budget.reserveSpent());
}

// Answers still to come are reserved at an estimate that follows the answers seen: a large one
// raises it at once, small ones lower it by a sixteenth each, never below 1 MiB.
TEST(BufferBudget, RequestsGoToHandlersWhileAnswersToComeFit) {
  BufferBudget budget(4 * kMiB);
  budget.recount("a", 0, 1 * kMiB);
  EXPECT_TRUE(budget.allowsHandling("b"));
  const std::size_t first = budget.handing("b");
  EXPECT_EQ(first, kAnswerEstimateBytes);
  EXPECT_EQ(budget.reserved(), kAnswerEstimateBytes);
  EXPECT_TRUE(budget.allowsHandling("c")) << "1 MiB held and two answers of 1 MiB to come";
  const std::size_t second = budget.handing("c");
  EXPECT_TRUE(budget.allowsHandling("d"));
  const std::size_t third = budget.handing("d");
  EXPECT_FALSE(budget.allowsHandling("e")) << "a fourth would not fit";

  budget.answered("b", first, 16 * kMiB);
  EXPECT_EQ(budget.answerEstimate(), 16 * kMiB);
  budget.answered("c", second, 10);
  EXPECT_EQ(budget.answerEstimate(), 15 * kMiB);
  budget.recount("a", 1 * kMiB, 100 * kMiB);
  budget.answered("d", third, 10);
  EXPECT_EQ(budget.reserved(), 0u);
  EXPECT_TRUE(budget.allowsHandling("e")) << "with none in flight one goes, whatever requests hold";
  for (int i = 0; i < 100; ++i) budget.answered("e", budget.handing("e"), 10);
  EXPECT_EQ(budget.answerEstimate(), kAnswerEstimateBytes);
}

// Whether one more request may go to its handler, by what is held (and how much of it is
// answers), what is reserved for answers to come, and by whom.
TEST(BufferBudget, HandlingWithinTheBudgetAndThePeersHalf) {
  static const struct {
    const char* name;
    std::vector<std::pair<std::string, Holding>> held;  // peer, what it holds
    std::vector<std::string> inFlight;                 // peers whose answers are still to come
    bool allowed;                                      // for a request of peer "a"
  } kCases[] = {
      {"nothing held", {}, {}, true},
      {"answers of others to come fit", {}, {"b", "b", "c"}, true},
      {"the peer's answers to come fill its half", {}, {"a", "a", "a", "a", "a", "a", "a"}, false},
      {"the peer holds its half", {{"a", {4 * kMiB, 0}}}, {"b"}, false},
      {"another peer holds half", {{"b", {4 * kMiB, 0}}}, {"b"}, true},
      {"the budget is spent by requests, none in flight: one goes", {{"b", {9 * kMiB, 0}}}, {}, true},
      {"the budget is spent by requests, one in flight: it waits", {{"b", {9 * kMiB, 0}}}, {"c"}, false},
      {"answers alone hold the budget: even one waits", {{"b", {9 * kMiB, 9 * kMiB}}}, {}, false},
      {"answers hold most, requests the rest: one goes", {{"b", {9 * kMiB, 7 * kMiB}}}, {}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BufferBudget budget(8 * kMiB);
    for (const auto& [peer, holding] : c.held) budget.recount(peer, Holding{}, holding);
    for (const auto& peer : c.inFlight) budget.handing(peer);
    EXPECT_EQ(budget.allowsHandling("a"), c.allowed);
  }
}

TEST(BufferBudget, CountsAnswersApartFromRequests) {
  BufferBudget budget(1 * kMiB);
  budget.recount("a", Holding{}, Holding{600 * kKiB, 500 * kKiB});
  budget.recount("b", Holding{}, Holding{600 * kKiB, 0});
  EXPECT_EQ(budget.held(), 1200 * kKiB);
  EXPECT_EQ(budget.answers(), 500 * kKiB);
  EXPECT_TRUE(budget.exceeded());
  EXPECT_FALSE(budget.answersExceed());
  budget.recount("b", Holding{600 * kKiB, 0}, Holding{600 * kKiB, 600 * kKiB});
  EXPECT_TRUE(budget.answersExceed());
  budget.recount("a", Holding{600 * kKiB, 500 * kKiB}, Holding{});
  EXPECT_FALSE(budget.answersExceed());
  EXPECT_EQ(budget.heldBy("a"), 0u);
  EXPECT_EQ(budget.holders(), 1u);
}

}  // namespace
}  // namespace service::http
