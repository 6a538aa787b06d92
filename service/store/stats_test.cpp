// Tests of the store's counts, repeated heading lines and the import's remember.
#include "service/store/stats.h"

#include <gtest/gtest.h>

namespace service {
namespace {

Memory memory(std::string content, std::string type, std::optional<std::string> project,
              std::vector<std::string> tags = {"source:memory"}) {
  Memory m;
  m.server = "dunmere-agent";
  m.type = std::move(type);
  m.content = std::move(content);
  m.tags = std::move(tags);
  m.project = std::move(project);
  m.confidence = 0.8;
  return m;
}

class StatsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(openStore(store, ":memory:", OpenMode::readWrite), ""); }
  std::int64_t add(const Memory& m, const std::string& at) {
    const InsertResult r = insertMemory(store, m, at);
    EXPECT_EQ(r.error, "");
    return r.id;
  }
  Store store;
};

TEST_F(StatsTest, CountsPerProjectTypeTagAndWeek) {
  // 2025-03-02 is a Sunday, 2025-03-03 a Monday: two weeks.
  add(memory("a", "plan", "shop", {"x", "y"}), "2025-03-02T23:59:59.000Z");
  add(memory("b", "plan", "shop", {"x"}), "2025-02-24T00:00:00.000Z");
  add(memory("c", "bug", std::nullopt, {}), "2025-03-03T00:00:00.000Z");
  add(memory("d", "bug", "site", {"x"}), "2025-03-09T12:00:00.000Z");

  const StoreCounts all = countMemories(store);
  ASSERT_EQ(all.error, "");
  EXPECT_EQ(all.total, 4);
  ASSERT_EQ(all.projects.size(), 3u);
  EXPECT_EQ(all.projects[0].key, std::optional<std::string>("shop"));
  EXPECT_EQ(all.projects[0].count, 2);
  EXPECT_EQ(all.projects[1].key, std::nullopt) << "no project sorts before names among equal counts";
  ASSERT_EQ(all.types.size(), 2u);
  EXPECT_EQ(all.types[0].key, std::optional<std::string>("bug"));
  ASSERT_EQ(all.tags.size(), 2u);
  EXPECT_EQ(all.tags[0].key, std::optional<std::string>("x"));
  EXPECT_EQ(all.tags[0].count, 3);
  ASSERT_EQ(all.weeks.size(), 2u);
  EXPECT_EQ(all.weeks[0].key, std::optional<std::string>("2025-02-24"));
  EXPECT_EQ(all.weeks[0].count, 2);
  EXPECT_EQ(all.weeks[1].key, std::optional<std::string>("2025-03-03"));
  EXPECT_EQ(all.weeks[1].count, 2);

  const StoreCounts shop = countMemories(store, "shop");
  EXPECT_EQ(shop.total, 2);
  ASSERT_EQ(shop.projects.size(), 1u);
  EXPECT_EQ(shop.weeks.size(), 1u);
}

TEST_F(StatsTest, AnEmptyStoreCountsNothing) {
  const StoreCounts none = countMemories(store);
  EXPECT_EQ(none.error, "");
  EXPECT_EQ(none.total, 0);
  EXPECT_TRUE(none.projects.empty() && none.types.empty() && none.tags.empty() && none.weeks.empty());
}

TEST_F(StatsTest, HeadingLines) {
  const std::pair<std::string, std::string> cases[] = {
      {"Deploy steps\n\nRun it.", "Deploy steps"},
      {"## Deploy steps  \r\nRun", "Deploy steps"},
      {"  \tDeploy", "Deploy"},
      {"#hashtag only", "#hashtag only"},
      {"###", "###"},
      {"\nsecond line", ""},
      {"", ""},
  };
  for (const auto& [content, heading] : cases) EXPECT_EQ(headingLineOf(content), heading) << content;
}

TEST_F(StatsTest, FindsRepeatedHeadingsWithinAProject) {
  const auto a = add(memory("Deploy steps\n\none", "plan", "shop"), "2025-03-01T00:00:00.000Z");
  const auto b = add(memory("# Deploy steps\n\ntwo", "plan", "shop"), "2025-03-01T00:00:00.000Z");
  add(memory("Deploy steps\n\nthree", "plan", "site"), "2025-03-01T00:00:00.000Z");
  add(memory("Other\n\nfour", "plan", "shop"), "2025-03-01T00:00:00.000Z");
  const auto c = add(memory("Deploy steps", "bug", "shop"), "2025-03-01T00:00:00.000Z");

  const RepeatedHeadings shop = findRepeatedHeadings(store, "shop");
  ASSERT_EQ(shop.error, "");
  ASSERT_EQ(shop.groups.size(), 1u);
  EXPECT_EQ(shop.groups[0].heading, "Deploy steps");
  EXPECT_EQ(shop.groups[0].ids, (std::vector<std::int64_t>{c, b, a}));
  ASSERT_EQ(shop.groups[0].members.size(), 3u);
  EXPECT_EQ(shop.groups[0].members[0].type, "bug");
  EXPECT_EQ(shop.groups[0].members[0].bytes, 12);
  EXPECT_EQ(shop.groups[0].members[1].storedAt, "2025-03-01T00:00:00.000Z");
  EXPECT_TRUE(findRepeatedHeadings(store, "site").groups.empty()) << "the same heading in another project is no repeat";
  EXPECT_EQ(findRepeatedHeadings(store, std::nullopt).groups.size(), 1u);
}

TEST_F(StatsTest, RememberAtKeepsTheTimeAndDeDuplicates) {
  const InsertResult first = rememberMemoryAt(store, memory("kept", "plan", "shop", {"a"}), "2024-01-02T03:04:05.000Z");
  ASSERT_EQ(first.error, "");
  EXPECT_FALSE(first.duplicate);
  const InsertResult again = rememberMemoryAt(store, memory("kept", "bug", "shop", {"b"}), "2025-01-01T00:00:00.000Z");
  EXPECT_TRUE(again.duplicate);
  EXPECT_EQ(again.id, first.id);
  const GetResult got = getMemory(store, first.id);
  ASSERT_TRUE(got.memory);
  EXPECT_EQ(got.memory->storedAt, "2024-01-02T03:04:05.000Z");
  EXPECT_EQ(got.memory->memory.type, "plan");
  EXPECT_EQ(got.memory->memory.tags, (std::vector<std::string>{"a", "b"}));
}

TEST_F(StatsTest, RemembersManyTogetherInOrder) {
  rememberMemoryAt(store, memory("stored before", "plan", "shop"), "2024-01-01T00:00:00.000Z");
  const std::vector<TimedMemory> batch = {
      {memory("one", "plan", "shop"), "2024-02-01T00:00:00.000Z"},
      {memory("stored before", "bug", "shop", {"new"}), ""},
      {memory("one", "plan", "shop"), ""},
      {memory("two", "plan", std::nullopt), ""},
  };
  const std::vector<InsertResult> results = rememberMemoriesAt(store, batch);
  ASSERT_EQ(results.size(), 4u);
  for (const auto& r : results) EXPECT_EQ(r.error, "");
  EXPECT_FALSE(results[0].duplicate);
  EXPECT_TRUE(results[1].duplicate);
  EXPECT_EQ(results[1].id, 1);
  EXPECT_TRUE(results[2].duplicate) << "an equal memory earlier in the batch";
  EXPECT_EQ(results[2].id, results[0].id);
  EXPECT_FALSE(results[3].duplicate);
  EXPECT_EQ(getMemory(store, results[0].id).memory->storedAt, "2024-02-01T00:00:00.000Z");
  EXPECT_NE(getMemory(store, results[3].id).memory->storedAt.rfind("2024", 0), 0u) << "no time given: now";
  EXPECT_EQ(unansweredWrites(store), 0u);
  EXPECT_TRUE(rememberMemoriesAt(store, {}).empty());
}

}  // namespace
}  // namespace service
