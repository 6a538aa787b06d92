// Tests of the SQLite memory store.
#include "service/store.h"

#include <gtest/gtest.h>

#include "tests/support/run_binary.h"

namespace service {
namespace {

Memory memory(std::string content, std::string type, std::optional<std::string> project) {
  Memory m;
  m.server = "dunmere-agent";
  m.type = std::move(type);
  m.content = std::move(content);
  m.tags = {"source:memory"};
  if (project) m.tags.push_back("project:" + *project);
  m.project = std::move(project);
  m.confidence = 0.8;
  return m;
}

std::vector<std::string> contents(const ListResult& listed) {
  std::vector<std::string> out;
  for (const auto& row : listed.memories) out.push_back(row.memory.content);
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(openStore(store, ":memory:", OpenMode::readWrite), ""); }
  std::int64_t add(const Memory& m) {
    const InsertResult r = insertMemory(store, m, "2025-03-01T09:30:00.000Z");
    EXPECT_EQ(r.error, "");
    return r.id;
  }
  Store store;
};

TEST_F(StoreTest, KeepsEveryField) {
  Memory m = memory("Deploy steps\n\nRun \xE2\x80\x94 it.", "observation", "shop");
  m.tags = {"source:memory", "project:shop", "release notes", "quote\" and \\"};
  m.confidence = 0.6;
  EXPECT_EQ(add(m), 1);
  EXPECT_EQ(add(memory("second", "bug", std::nullopt)), 2);

  const ListResult listed = listMemories(store, {});
  ASSERT_EQ(listed.error, "");
  ASSERT_EQ(listed.memories.size(), 2u);
  const StoredMemory& first = listed.memories[1];
  EXPECT_EQ(first.id, 1);
  EXPECT_EQ(first.memory.server, "dunmere-agent");
  EXPECT_EQ(first.memory.type, "observation");
  EXPECT_EQ(first.memory.content, m.content);
  EXPECT_EQ(first.memory.tags, m.tags);
  EXPECT_EQ(first.memory.project, std::optional<std::string>("shop"));
  EXPECT_EQ(first.memory.confidence, 0.6);
  EXPECT_EQ(first.storedAt, "2025-03-01T09:30:00.000Z");
  EXPECT_EQ(listed.memories[0].memory.project, std::nullopt) << "an absent project stays NULL";
}

TEST_F(StoreTest, ListsNewestFirstWithFilters) {
  add(memory("a", "plan", "shop"));
  add(memory("b", "bug", "shop"));
  add(memory("c", "plan", "ledger"));
  add(memory("d", "plan", std::nullopt));
  add(memory("e", "plan", "shop"));

  static const struct {
    const char* name;
    ListFilter filter;
    std::vector<std::string> expected;
  } kCases[] = {
      {"all", {}, {"e", "d", "c", "b", "a"}},
      {"project", {"shop", std::nullopt, 100}, {"e", "b", "a"}},
      {"type", {std::nullopt, "plan", 100}, {"e", "d", "c", "a"}},
      {"both", {"shop", "plan", 100}, {"e", "a"}},
      {"limit", {std::nullopt, std::nullopt, 2}, {"e", "d"}},
      {"no match", {"nobody", std::nullopt, 100}, {}},
      {"quote in filter", {"shop' OR '1'='1", std::nullopt, 100}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ListResult listed = listMemories(store, c.filter);
    EXPECT_EQ(listed.error, "");
    EXPECT_EQ(contents(listed), c.expected);
  }
}

TEST(StoreFile, SurvivesReopeningAndOpensReadOnly) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/memories.db";
  {
    Store store;
    ASSERT_EQ(openStore(store, path, OpenMode::readWrite), "");
    EXPECT_EQ(insertMemory(store, memory("kept", "plan", "shop"), currentTimestamp()).id, 1);
  }
  Store again;
  ASSERT_EQ(openStore(again, path, OpenMode::readWrite), "");
  EXPECT_EQ(insertMemory(again, memory("next", "plan", "shop"), currentTimestamp()).id, 2);
  closeStore(again);

  Store reader;
  ASSERT_EQ(openStore(reader, path, OpenMode::readOnly), "");
  EXPECT_EQ(contents(listMemories(reader, {})), (std::vector<std::string>{"next", "kept"}));
  EXPECT_NE(insertMemory(reader, memory("no", "plan", "shop"), currentTimestamp()).error, "");
}

TEST(StoreFile, ReadOnlyNeedsAnExistingDatabase) {
  testsupport::TempDir dir;
  Store store;
  EXPECT_NE(openStore(store, dir.path() + "/absent.db", OpenMode::readOnly), "");
  EXPECT_NE(insertMemory(store, memory("x", "plan", "shop"), currentTimestamp()).error, "");
  dir.write("other.db", "");
  Store empty;
  EXPECT_NE(openStore(empty, dir.path() + "/other.db", OpenMode::readOnly).find("no such table"), std::string::npos);
}

TEST(CurrentTimestamp, IsUtcWithMilliseconds) {
  const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
  const std::string stamp = currentTimestamp();
  ASSERT_EQ(stamp.size(), shape.size()) << stamp;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(stamp[i] >= '0' && stamp[i] <= '9') << stamp;
    } else {
      EXPECT_EQ(stamp[i], shape[i]) << stamp;
    }
  }
}

}  // namespace
}  // namespace service
