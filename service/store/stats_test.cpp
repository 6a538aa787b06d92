// Tests of the store's counts, repeated heading lines, the import's remember and the values
// offered for completion, run on both stores (SQLite in memory, and a database of its own on a
// throw-away PostgreSQL cluster).
#include "service/store/stats.h"

#include <gtest/gtest.h>

#include <future>

#include "service/store/both_stores_test_fixture.h"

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

// The parameter: "sqlite" or "postgres".
class StatsTest : public BothStoresTest {
 protected:
  std::int64_t add(const Memory& m, const std::string& at) {
    const InsertResult r = insertMemory(store, m, at);
    EXPECT_EQ(r.error.message, "");
    return r.id;
  }
};

TEST_P(StatsTest, CountsPerProjectTypeTagAndWeek) {
  // 2025-03-02 is a Sunday, 2025-03-03 a Monday: two weeks.
  add(memory("a", "plan", "shop", {"x", "y"}), "2025-03-02T23:59:59.000Z");
  add(memory("b", "plan", "shop", {"x"}), "2025-02-24T00:00:00.000Z");
  add(memory("c", "bug", std::nullopt, {}), "2025-03-03T00:00:00.000Z");
  add(memory("d", "bug", "site", {"x"}), "2025-03-09T12:00:00.000Z");
  add(memory("e", "Bug", "Zeta", {"X", "x"}), "2025-03-09T12:00:00.000Z");

  const StoreCounts all = countMemories(store);
  ASSERT_EQ(all.error.message, "");
  EXPECT_EQ(all.total, 5);
  const auto keys = [](const std::vector<CountRow>& rows) {
    std::vector<std::pair<std::optional<std::string>, std::int64_t>> out;
    for (const auto& row : rows) out.emplace_back(row.key, row.count);
    return out;
  };
  using Counted = std::vector<std::pair<std::optional<std::string>, std::int64_t>>;
  EXPECT_EQ(keys(all.projects), (Counted{{"shop", 2}, {std::nullopt, 1}, {"Zeta", 1}, {"site", 1}}))
      << "among equal counts: no project first, then names in byte order";
  EXPECT_EQ(keys(all.types), (Counted{{"bug", 2}, {"plan", 2}, {"Bug", 1}}));
  EXPECT_EQ(keys(all.tags), (Counted{{"x", 4}, {"X", 1}, {"y", 1}}));
  EXPECT_EQ(keys(countMemories(store, std::nullopt, 1).tags), (Counted{{"x", 4}})) << "at most maxTags";
  EXPECT_EQ(keys(all.weeks), (Counted{{"2025-02-24", 2}, {"2025-03-03", 3}}));

  const StoreCounts shop = countMemories(store, "shop");
  EXPECT_EQ(shop.total, 2);
  ASSERT_EQ(shop.projects.size(), 1u);
  EXPECT_EQ(shop.weeks.size(), 1u);
}

TEST_P(StatsTest, AnEmptyStoreCountsNothing) {
  const StoreCounts none = countMemories(store);
  EXPECT_EQ(none.error.message, "");
  EXPECT_EQ(none.total, 0);
  EXPECT_TRUE(none.projects.empty() && none.types.empty() && none.tags.empty() && none.weeks.empty());
}

TEST(StatsHeadingLine, IsTheFirstLineWithoutMarkdownHashes) {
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

TEST_P(StatsTest, FindsRepeatedHeadingsWithinAProject) {
  const auto a = add(memory("Deploy steps\n\none", "plan", "shop"), "2025-03-01T00:00:00.000Z");
  const auto b = add(memory("# Deploy steps\n\ntwo", "plan", "shop"), "2025-03-01T00:00:00.000Z");
  add(memory("Deploy steps\n\nthree", "plan", "site"), "2025-03-01T00:00:00.000Z");
  add(memory("Other\n\nfour", "plan", "shop"), "2025-03-01T00:00:00.000Z");
  const auto c = add(memory("Deploy steps", "bug", "shop"), "2025-03-01T00:00:00.000Z");

  const RepeatedHeadings shop = findRepeatedHeadings(store, "shop");
  ASSERT_EQ(shop.error.message, "");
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

TEST_P(StatsTest, RememberAtKeepsTheTimeAndDeDuplicates) {
  const InsertResult first = rememberMemoryAt(store, memory("kept", "plan", "shop", {"a"}), "2024-01-02T03:04:05.000Z");
  ASSERT_EQ(first.error.message, "");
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

// The batch in its two forms: waited for, and answered later with every result at once.
std::vector<InsertResult> rememberAll(Store& store, const std::vector<TimedMemory>& batch, bool later) {
  if (!later) return rememberMemoriesAt(store, batch);
  std::promise<std::vector<InsertResult>> answered;
  int calls = 0;
  rememberMemoriesAtThen(store, batch, [&](std::vector<InsertResult> results) {
    ++calls;
    answered.set_value(std::move(results));
  });
  std::vector<InsertResult> results = answered.get_future().get();
  EXPECT_EQ(calls, 1);
  return results;
}

TEST_P(StatsTest, RemembersManyTogetherInOrder) {
  for (const bool later : {false, true}) {
    SCOPED_TRACE(later ? "answered later" : "waited for");
    closeStore(store);
    SetUp();
    rememberMemoryAt(store, memory("stored before", "plan", "shop"), "2024-01-01T00:00:00.000Z");
    const std::vector<TimedMemory> batch = {
        {memory("one", "plan", "shop"), "2024-02-01T00:00:00.000Z"},
        {memory("stored before", "bug", "shop", {"new"}), ""},
        {memory("one", "plan", "shop"), ""},
        {memory("two", "plan", std::nullopt), ""},
    };
    const std::vector<InsertResult> results = rememberAll(store, batch, later);
    ASSERT_EQ(results.size(), 4u);
    for (const auto& r : results) EXPECT_EQ(r.error.message, "");
    EXPECT_FALSE(results[0].duplicate);
    EXPECT_TRUE(results[1].duplicate);
    EXPECT_EQ(results[1].id, 1);
    EXPECT_TRUE(results[2].duplicate) << "an equal memory earlier in the batch";
    EXPECT_EQ(results[2].id, results[0].id);
    EXPECT_FALSE(results[3].duplicate);
    EXPECT_EQ(getMemory(store, results[0].id).memory->storedAt, "2024-02-01T00:00:00.000Z");
    EXPECT_NE(getMemory(store, results[3].id).memory->storedAt.rfind("2024", 0), 0u) << "no time given: now";
    EXPECT_EQ(unansweredWrites(store), 0u);
    EXPECT_TRUE(rememberAll(store, {}, later).empty());
  }
}

TEST_P(StatsTest, OffersStoredValuesByPrefix) {
  // Projects in byte order ("Zeta" before "shop"), tags of the newest memories only, ids
  // newest first.
  for (int i = 1; i <= 12; ++i) {
    const std::string project = i % 3 == 0 ? "shop" : i % 3 == 1 ? "shop-b" : "Zeta";
    add(memory("memory " + std::to_string(i), "plan", project, {"tag" + std::to_string(i % 4), "other"}),
        "2025-03-01T00:00:00.000Z");
  }
  add(memory("no project", "plan", std::nullopt, {"late"}), "2025-03-01T00:00:00.000Z");  // id 13

  static const struct {
    const char* name;
    StoredValueKind kind;
    const char* prefix;
    int limit;
    int tagScan;
    std::vector<std::string> values;
    bool more;
  } kCases[] = {
      {"projects", StoredValueKind::project, "", 10, 100, {"Zeta", "shop", "shop-b"}, false},
      {"projects by prefix", StoredValueKind::project, "sh", 10, 100, {"shop", "shop-b"}, false},
      {"projects over the limit", StoredValueKind::project, "sh", 1, 100, {"shop"}, true},
      {"no such project", StoredValueKind::project, "x", 10, 100, {}, false},
      {"tags", StoredValueKind::tag, "tag", 10, 100, {"tag0", "tag1", "tag2", "tag3"}, false},
      {"tags of the newest only", StoredValueKind::tag, "", 10, 2, {"late", "other", "tag0"}, false},
      {"tags over the limit", StoredValueKind::tag, "t", 2, 100, {"tag0", "tag1"}, true},
      {"ids newest first", StoredValueKind::id, "1", 10, 100, {"13", "12", "11", "10", "1"}, false},
      {"ids over the limit", StoredValueKind::id, "1", 2, 100, {"13", "12"}, true},
      {"not an id", StoredValueKind::id, "1a", 10, 100, {}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ValuesResult found = storedValues(store, c.kind, c.prefix, c.limit, c.tagScan);
    EXPECT_EQ(found.error.message, "");
    EXPECT_EQ(found.values, c.values);
    EXPECT_EQ(found.more, c.more);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, StatsTest, ::testing::Values("sqlite", "postgres", "pgbouncer"),
                         [](const ::testing::TestParamInfo<std::string>& store) { return store.param; });

}  // namespace
}  // namespace service
