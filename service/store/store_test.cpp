// Tests of the memory store. StoreTest runs on both stores (SQLite in memory, and a database
// of its own on a throw-away PostgreSQL cluster); the StoreFile tests are SQLite's own.
#include "service/store/store.h"
#include "service/core/clock.h"
#include "service/store/both_stores_test_fixture.h"
#include "service/store/sqlite/sqlite_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/postgres_cluster.h"
#include "tests/support/run_binary.h"

namespace service {
namespace {

// Builds a test memory whose project, when given, also appears as a tag: memory("a", "plan",
// "shop") gets the tags "source:memory" and "project:shop". The author stays unset here, so tests
// that need one set it afterwards, and tests that compare tags or scores often replace the tag
// list.
Memory memory(std::string content, std::string type, std::optional<std::string> project) {
  Memory m;
  m.server = "dunmere-agent";
  m.type = std::move(type);
  m.content = std::move(content);
  m.tags = {"source:memory"};
  // Reads the project before the next statement moves it out; swapped, the tag would be built from
  // a moved-from string.
  if (project) m.tags.push_back("project:" + *project);
  m.project = std::move(project);
  m.confidence = 0.8;
  return m;
}

// Keeps the order of the listing, so comparing the result with a literal checks the newest-first
// order as well as the rows.
std::vector<std::string> contents(const ListResult& listed) {
  std::vector<std::string> out;
  for (const auto& row : listed.memories) out.push_back(row.memory.content);
  return out;
}

// The behaviour both stores share, run on each (the parameter: "sqlite" or "postgres").
class StoreTest : public BothStoresTest {};

TEST_P(StoreTest, KeepsEveryField) {
  Memory m = memory("Deploy steps\n\nRun \xE2\x80\x94 it.", "observation", "shop");
  m.tags = {"source:memory", "project:shop", "release notes", "quote\" and \\"};
  m.confidence = 0.6;
  EXPECT_EQ(add(m), 1);
  EXPECT_EQ(add(memory("second", "bug", std::nullopt)), 2);

  const ListResult listed = listMemories(store, {});
  ASSERT_EQ(listed.error.message, "");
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
  EXPECT_EQ(first.memory.author, "owner") << "no author given: the owner's";
  EXPECT_EQ(listed.memories[0].memory.project, std::nullopt) << "an absent project stays NULL";
}

TEST_P(StoreTest, UpdateChangesInPlaceAndReindexes) {
  const std::int64_t id = add(memory("Deploy steps for the shop", "plan", "shop"));
  const std::int64_t other = add(memory("Rotate the keys", "plan", "shop"));
  MemoryChange change;
  change.content = "Release checklist for the ledger";
  change.type = "convention";
  change.tags = std::vector<std::string>{"release"};
  change.project = std::optional<std::string>("ledger");
  const UpdateResult updated = updateMemory(store, id, change);
  ASSERT_EQ(updated.error.message, "");
  EXPECT_TRUE(updated.error.empty());
  const GetResult got = getMemory(store, id);
  ASSERT_TRUE(got.memory);
  EXPECT_EQ(got.memory->memory.content, "Release checklist for the ledger");
  EXPECT_EQ(got.memory->memory.type, "convention");
  EXPECT_EQ(got.memory->memory.tags, std::vector<std::string>{"release"});
  EXPECT_EQ(got.memory->memory.project, std::optional<std::string>("ledger"));
  EXPECT_EQ(got.memory->storedAt, "2025-03-01T09:30:00.000Z");
  // The index follows the new content, and the new identity de-duplicates.
  EXPECT_TRUE(searchMemories(store, {"deploy", {}, {}, {}, 10}).hits.empty());
  ASSERT_EQ(searchMemories(store, {"checklist", {}, {}, {}, 10}).hits.size(), 1u);
  Memory again = got.memory->memory;
  EXPECT_EQ(rememberMemory(store, again).id, id);
  // A change that would make it equal another memory is refused, nothing changed.
  MemoryChange clash;
  clash.content = "Rotate the keys";
  clash.project = std::optional<std::string>("shop");
  const UpdateResult refused = updateMemory(store, id, clash);
  EXPECT_EQ(refused.error.code, StoreCode::conflict);
  EXPECT_EQ(refused.conflictId, other);
  EXPECT_EQ(getMemory(store, id).memory->memory.content, "Release checklist for the ledger");
  EXPECT_EQ(updateMemory(store, 999, change).error.code, StoreCode::notFound);
}

TEST_P(StoreTest, ListsNewestFirstWithFilters) {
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
      {"project", {"shop", std::nullopt, 100, {}, {}}, {"e", "b", "a"}},
      {"type", {std::nullopt, "plan", 100, {}, {}}, {"e", "d", "c", "a"}},
      {"both", {"shop", "plan", 100, {}, {}}, {"e", "a"}},
      {"limit", {std::nullopt, std::nullopt, 2, {}, {}}, {"e", "d"}},
      {"no match", {"nobody", std::nullopt, 100, {}, {}}, {}},
      {"quote in filter", {"shop' OR '1'='1", std::nullopt, 100, {}, {}}, {}},
      {"tag", {std::nullopt, std::nullopt, 100, {"project:ledger"}, {}}, {"c"}},
      {"before an id (keyset cursor)", {std::nullopt, std::nullopt, 2, {}, 4}, {"c", "b"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ListResult listed = listMemories(store, c.filter);
    EXPECT_EQ(listed.error.message, "");
    EXPECT_EQ(contents(listed), c.expected);
  }
}

// Checks two separate bounds: bytes per memory, which shortens a content, and bytes per page,
// which ends the page early. The oldest memory is 101 bytes long, one more than the page bound
// used below.
TEST_P(StoreTest, ListingsKeepToTheirContentBounds) {
  add(memory("\xC3\xA9" + std::string(99, 'a'), "plan", "shop"));  // 101 bytes, starting with a 2-byte letter
  add(memory(std::string(40, 'b'), "plan", "shop"));
  add(memory(std::string(40, 'c'), "plan", "shop"));

  ListFilter each;
  // One byte keeps "c" and "b", but the oldest content starts with a two-byte letter that does not
  // fit, so its cut content is empty and not half a letter.
  each.contentBytesEach = 1;
  const ListResult cutEach = listMemories(store, each);
  EXPECT_EQ(contents(cutEach), (std::vector<std::string>{"c", "b", ""})) << "never inside a UTF-8 sequence";
  // Shortened contents alone do not set this flag when the three rows are all on the page.
  EXPECT_FALSE(cutEach.more);

  ListFilter total;
  // The two newest contents take 40 + 40 = 80 bytes; adding the third would make 181, over 100, so
  // the page ends after two whole rows with more set and nothing cut.
  total.contentBytesTotal = 100;
  const ListResult page = listMemories(store, total);
  EXPECT_EQ(contents(page), (std::vector<std::string>{std::string(40, 'c'), std::string(40, 'b')}));
  EXPECT_TRUE(page.more);
  EXPECT_FALSE(page.firstCut);

  // The cursor is exclusive: passing the id of the last row received continues with the row just
  // older than it, without repeating or skipping one.
  total.beforeId = page.memories.back().id;
  const ListResult rest = listMemories(store, total);
  ASSERT_EQ(rest.memories.size(), 1u);
  // A row larger than the whole bound still has to be delivered somehow, or paging would stop
  // there for good. As the first of its page it is cut to 100 bytes: the two-byte letter plus 98
  // of its 99 letters.
  EXPECT_EQ(rest.memories[0].memory.content, "\xC3\xA9" + std::string(98, 'a'))
      << "a first row over the bound comes cut";
  // No older row is left, yet more is set, because part of this row's content was held back;
  // firstCut tells the caller which case it is.
  EXPECT_TRUE(rest.more);
  EXPECT_TRUE(rest.firstCut);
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
  EXPECT_NE(insertMemory(reader, memory("no", "plan", "shop"), currentTimestamp()).error.message, "");
}

// The memory maps of all of a store's connections stay within one budget, so that the
// process's resident size does not grow with the number of readers; a small file is mapped
// with room to grow, not by the whole budget.
TEST(StoreFile, MemoryMapsShareOneBudget) {
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  static const struct {
    std::int64_t fileBytes;
    int connections;
    std::int64_t mapped;
  } kCases[] = {
      {3000 * kMiB, 66, sqlite::kMapBudget / 66},
      {3000 * kMiB, 10, sqlite::kMapBudget / 10},
      {10 * kMiB, 10, 20 * kMiB + sqlite::kMapSlack},
      {0, 10, sqlite::kMapSlack},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.fileBytes) + " bytes, " + std::to_string(c.connections) + " connections");
    EXPECT_EQ(sqlite::mapSizeFor(c.fileBytes, c.connections), c.mapped);
    EXPECT_LE(sqlite::mapSizeFor(c.fileBytes, c.connections) * c.connections, sqlite::kMapBudget);
  }
}

// Both spellings of the PostgreSQL scheme are refused from the address alone, so the test needs no
// server.
TEST(StoreFile, BackupAndRestoreAreForSqliteOnly) {
  testsupport::TempDir dir;
  const std::string copy = dir.path() + "/copy.db";
  EXPECT_EQ(backupDatabase("postgresql://127.0.0.1/memories", copy), kBackupIsForSqlite);
  EXPECT_EQ(restoreDatabase("postgres:///memories", copy), kBackupIsForSqlite);
  struct stat info {};
  // Uses lstat so that even a dangling link left at the path would count as something written.
  EXPECT_NE(::lstat(copy.c_str(), &info), 0) << "nothing was written";
}

TEST(StoreFile, ReadOnlyNeedsAnExistingDatabase) {
  testsupport::TempDir dir;
  Store store;
  EXPECT_NE(openStore(store, dir.path() + "/absent.db", OpenMode::readOnly), "");
  EXPECT_NE(insertMemory(store, memory("x", "plan", "shop"), currentTimestamp()).error.message, "");
  dir.write("other.db", "");
  Store empty;
  EXPECT_NE(openStore(empty, dir.path() + "/other.db", OpenMode::readOnly).find("no such table"), std::string::npos);
}

// A connection of its own to a database file, as another program (a sqlite3 shell, a
// backup) would hold one.
class OtherConnection {
 public:
  // Creates the database when the path does not exist, which the guard tests use to make files of
  // other programs. No busy timeout is set, so this side fails at once on a lock and does not
  // wait.
  explicit OtherConnection(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  // Closing rolls back a transaction still open and releases its locks. It needs the statements to
  // be finalized first, which run and text both see to.
  ~OtherConnection() { sqlite3_close(db_); }
  // A copy would hold the same handle and close it a second time.
  OtherConnection(const OtherConnection&) = delete;
  OtherConnection& operator=(const OtherConnection&) = delete;
  /// Gives the connection the full-text index's tokenizer, as the store's own connections have.
  void useTokenizer() { EXPECT_EQ(sqlite::registerTokenizer(db_), ""); }
  /// Runs `sql`; returns SQLite's error text, empty on success.
  std::string run(const std::string& sql) {
    // SQLite allocates the message and leaves it to the caller, so it is copied into a string and
    // then freed with sqlite3_free. The SQL may hold several statements; execution stops at the
    // first that fails.
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
    // Falls back to a fixed word, because an empty string would tell the caller that the statement
    // succeeded.
    std::string error = message != nullptr ? message : "error";
    sqlite3_free(message);
    return error;
  }
  /// The first column of the first row of `sql` as text ("" when there is none).
  std::string text(const std::string& sql) {
    // Stays null when the SQL does not compile, and finalizing null does nothing, so one exit
    // serves both paths. A failing statement gives "" just like a missing row, so callers compare
    // with an expected text that is not empty.
    sqlite3_stmt* stmt = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* value = sqlite3_column_text(stmt, 0);
      // Copies the text now, since SQLite's pointer is no longer valid once the statement is
      // finalized.
      if (value != nullptr) out = reinterpret_cast<const char*>(value);
    }
    // Finalizing also ends the read. Left unfinished, the statement would keep its snapshot open
    // and change what the locking tests measure.
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Keeps the order of the hits, so comparisons with the result check the ranking too.
std::vector<std::int64_t> hitIds(const SearchResult& found) {
  std::vector<std::int64_t> ids;
  for (const auto& hit : found.hits) ids.push_back(hit.row.id);
  return ids;
}

TEST_P(StoreTest, RemembersEachMemoryOnce) {
  Memory first = memory("Deploy steps", "plan", "shop");
  first.tags = {"source:memory", "deploy"};
  const InsertResult stored = rememberMemory(store, first);
  ASSERT_EQ(stored.error.message, "");
  EXPECT_FALSE(stored.duplicate);

  // The same server, project and content under another type and with other tags.
  Memory again = first;
  again.type = "bug";
  again.confidence = 0.3;
  again.tags = {"release", "deploy", "source:memory", "release"};
  const InsertResult repeated = rememberMemory(store, again);
  ASSERT_EQ(repeated.error.message, "");
  EXPECT_TRUE(repeated.duplicate);
  EXPECT_EQ(repeated.id, stored.id);
  const GetResult got = getMemory(store, stored.id);
  ASSERT_TRUE(got.memory);
  EXPECT_EQ(got.memory->memory.type, "plan") << "the stored type stays";
  EXPECT_EQ(got.memory->memory.confidence, 0.8);
  EXPECT_EQ(got.memory->memory.tags, (std::vector<std::string>{"source:memory", "deploy", "release"}));

  // Each of these differs from the first in one part that makes a memory what it is.
  static const struct {
    const char* name;
    const char* server;
    std::optional<std::string> project;
    const char* content;
  } kOthers[] = {
      {"no project", "dunmere-agent", std::nullopt, "Deploy steps"},
      {"empty project", "dunmere-agent", "", "Deploy steps"},
      {"other project", "dunmere-agent", "ledger", "Deploy steps"},
      {"other server", "other-agent", "shop", "Deploy steps"},
      {"other content", "dunmere-agent", "shop", "Deploy steps "},
      {"content with a NUL byte", "dunmere-agent", "shop", "Deploy steps\0"},
  };
  std::set<std::int64_t> ids{stored.id};
  for (const auto& c : kOthers) {
    SCOPED_TRACE(c.name);
    Memory m = first;
    m.server = c.server;
    m.project = c.project;
    m.content = c.content;
    if (std::string(c.name) == "content with a NUL byte") {
      m.content.push_back('\0');
      if (isPostgres()) {
        // PostgreSQL's text holds no NUL: refused, with a reason.
        EXPECT_NE(rememberMemory(store, m).error.message.find("NUL"), std::string::npos);
        ids.insert(-1);
        continue;
      }
    }
    const InsertResult other = rememberMemory(store, m);
    ASSERT_EQ(other.error.message, "");
    EXPECT_FALSE(other.duplicate);
    EXPECT_TRUE(ids.insert(other.id).second);
    // Remembered again, each finds itself.
    const InsertResult twice = rememberMemory(store, m);
    EXPECT_TRUE(twice.duplicate);
    EXPECT_EQ(twice.id, other.id);
  }
  EXPECT_EQ(listMemories(store, {}).memories.size(), ids.size() - (isPostgres() ? 1 : 0));

  // A forgotten memory is stored anew.
  ASSERT_TRUE(forgetMemory(store, stored.id).error.empty());
  const InsertResult afresh = rememberMemory(store, first);
  EXPECT_FALSE(afresh.duplicate);
  EXPECT_GT(afresh.id, stored.id);
}

// rememberMemoryThen answers each call once, with what rememberMemory would answer, once the
// memory is committed (a read from within the answer sees it); SQLite answers on its writer
// thread without the caller waiting, PostgreSQL before the call returns.
TEST_P(StoreTest, RemembersWithoutWaitingAndAnswersOnceCommitted) {
  EXPECT_TRUE(storeQueuesWrites(store));
  struct Outcome {
    InsertResult result;
    bool readable = false;
    bool onCaller = false;
  };
  constexpr int kCalls = 40;
  std::vector<std::promise<Outcome>> outcomes(kCalls);
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      const auto caller = std::this_thread::get_id();
      for (int i = t; i < kCalls; i += 4) {
        // Calls i and i + 20 remember the same memory.
        rememberMemoryThen(store, memory("note " + std::to_string(i % 20), "plan", "shop"),
                           [&, i, caller](InsertResult result) {
                             const bool readable = result.error.empty() && getMemory(store, result.id).memory;
                             outcomes[static_cast<std::size_t>(i)].set_value(
                                 {std::move(result), readable, std::this_thread::get_id() == caller});
                           });
      }
    });
  }
  for (auto& caller : callers) caller.join();
  std::set<std::int64_t> ids;
  int duplicates = 0;
  for (auto& outcome : outcomes) {
    const Outcome got = outcome.get_future().get();
    ASSERT_EQ(got.result.error.message, "");
    EXPECT_TRUE(got.readable);
    EXPECT_FALSE(got.onCaller) << "answered once committed, off the caller's thread";
    ids.insert(got.result.id);
    duplicates += got.result.duplicate ? 1 : 0;
  }
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_EQ(duplicates, 20);
  EXPECT_EQ(unansweredWrites(store), 0u);

  closeStore(store);
  std::optional<InsertResult> closed;
  rememberMemoryThen(store, memory("late", "plan", "shop"), [&](InsertResult result) { closed = std::move(result); });
  ASSERT_TRUE(closed) << "a store that is not open answers at once";
  EXPECT_EQ(closed->error.message, "store is not open");
}

// updateMemoryThen and forgetMemoryThen, as rememberMemoryThen: each call answered once with
// what the waiting form answers, once committed (a read from within the answer sees it), off the
// caller's thread (SQLite's writer; PostgreSQL's write loop or changes thread).
TEST_P(StoreTest, ChangesAndForgetsWithoutWaiting) {
  const std::int64_t first = add(memory("first", "plan", "shop"));
  const std::int64_t second = add(memory("second", "plan", "shop"));
  struct Answer {
    StoreError error;
    std::int64_t conflictId = 0;
    std::string read;  // the memory's content as the answer reads it, or the read's error
    bool onCaller = false;
  };
  const auto readBack = [this](std::int64_t id) {
    const GetResult got = getMemory(store, id);
    return got.memory ? got.memory->memory.content : got.error.message;
  };
  static const struct {
    const char* name;
    bool forget;  // else update, to `content`
    int which;    // 1: first, 2: second, 0: an id no memory has
    const char* content;
    StoreCode code;
    const char* read;  // what the answer reads of the memory; nullptr: not read
  } kCases[] = {
      {"a change", false, 1, "changed", StoreCode::ok, "changed"},
      {"a change to the content of another", false, 1, "second", StoreCode::conflict, "changed"},
      {"a change of no memory", false, 0, "x", StoreCode::notFound, nullptr},
      {"a forget", true, 2, nullptr, StoreCode::ok, "no memory has id"},
      {"a forget of a memory forgotten", true, 2, nullptr, StoreCode::notFound, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = c.which == 1 ? first : c.which == 2 ? second : 424242;
    std::promise<Answer> answered;
    const auto caller = std::this_thread::get_id();
    const auto answer = [&](StoreError error, std::int64_t conflictId) {
      answered.set_value({std::move(error), conflictId, c.read != nullptr ? readBack(id) : std::string(),
                          std::this_thread::get_id() == caller});
    };
    if (c.forget) {
      forgetMemoryThen(store, id, {}, [&](ForgetResult r) { answer(std::move(r.error), 0); });
    } else {
      MemoryChange change;
      change.content = c.content;
      updateMemoryThen(store, id, change, {}, [&](UpdateResult r) { answer(std::move(r.error), r.conflictId); });
    }
    const Answer got = answered.get_future().get();
    EXPECT_EQ(got.error.code, c.code) << got.error.message;
    EXPECT_FALSE(got.onCaller) << "answered once committed, off the caller's thread";
    EXPECT_EQ(got.conflictId, c.code == StoreCode::conflict ? second : 0);
    if (c.code == StoreCode::notFound) {
      EXPECT_EQ(got.error.message, "no memory has id " + std::to_string(id));
    }
    if (c.read != nullptr) {
      EXPECT_NE(got.read.find(c.read), std::string::npos) << got.read;
    }
  }

  closeStore(store);
  std::optional<StoreError> updated;
  std::optional<StoreError> forgotten;
  updateMemoryThen(store, first, {}, {}, [&](UpdateResult r) { updated = r.error; });
  forgetMemoryThen(store, first, {}, [&](ForgetResult r) { forgotten = r.error; });
  ASSERT_TRUE(updated && forgotten) << "a store that is not open answers at once";
  EXPECT_EQ(updated->message, "store is not open");
  EXPECT_EQ(forgotten->message, "store is not open");
}

// Many calls of the forms that do not wait, from many threads at once, remembering, changing
// and forgetting: every one is answered, once, and the store holds what they answered.
TEST_P(StoreTest, ManyWritersThatDoNotWaitAreEachAnswered) {
  constexpr int kThreads = 8;
  constexpr int kEach = 30;
  std::mutex mutex;
  std::condition_variable allAnswered;
  int answers = 0;
  int failures = 0;
  const auto answered = [&](const StoreError& error) {
    std::lock_guard lock(mutex);
    if (!error.empty()) ++failures;
    ++answers;
    allAnswered.notify_all();
  };
  std::vector<std::int64_t> ids;
  for (int i = 0; i < kThreads * kEach; ++i) ids.push_back(add(memory("kept " + std::to_string(i), "plan", "shop")));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::int64_t id = ids[static_cast<std::size_t>(t * kEach + i)];
        const std::string name = std::to_string(t) + "/" + std::to_string(i);
        rememberMemoryThen(store, memory("new " + name, "plan", "shop"), [&](InsertResult r) { answered(r.error); });
        if (i % 2 == 0) {
          MemoryChange change;
          change.content = "changed " + name;
          updateMemoryThen(store, id, std::move(change), {}, [&](UpdateResult r) { answered(r.error); });
        } else {
          forgetMemoryThen(store, id, {}, [&](ForgetResult r) { answered(r.error); });
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(allAnswered.wait_for(lock, std::chrono::seconds(60), [&] { return answers == 2 * kThreads * kEach; }))
        << answers << " answered";
    EXPECT_EQ(failures, 0);
  }
  EXPECT_EQ(unansweredWrites(store), 0u);
  ListFilter all;
  all.limit = 10000;
  const std::vector<std::string> stored = contents(listMemories(store, all));
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kThreads * kEach + kThreads * kEach / 2));
  const auto count = [&](const char* prefix) {
    return std::count_if(stored.begin(), stored.end(), [&](const std::string& s) { return s.starts_with(prefix); });
  };
  EXPECT_EQ(count("new "), kThreads * kEach);
  EXPECT_EQ(count("changed "), kThreads * kEach / 2);
  EXPECT_EQ(count("kept "), 0);
}

TEST_P(StoreTest, ForgetsAndGetsById) {
  const std::int64_t kept = add(memory("kept", "plan", "shop"));
  const std::int64_t gone = add(memory("gone", "plan", "shop"));
  const ForgetResult forgotten = forgetMemory(store, gone);
  EXPECT_EQ(forgotten.error.message, "");
  EXPECT_TRUE(forgotten.error.empty());
  EXPECT_EQ(forgetMemory(store, gone).error.code, StoreCode::notFound);
  EXPECT_EQ(forgetMemory(store, 999).error.code, StoreCode::notFound);
  EXPECT_FALSE(getMemory(store, gone).memory);
  const GetResult got = getMemory(store, kept);
  EXPECT_EQ(got.error.message, "");
  ASSERT_TRUE(got.memory);
  EXPECT_EQ(got.memory->memory.content, "kept");
  EXPECT_EQ(contents(listMemories(store, {})), std::vector<std::string>{"kept"});
}

TEST_P(StoreTest, SearchRanksStemsAndFilters) {
  Memory deploy = memory("Deploying the shop: run the deploy script, then check the deploy log.", "plan", "shop");
  deploy.tags = {"source:memory", "ops"};
  const std::int64_t deployId = add(deploy);
  const std::int64_t cafeId = add(memory("The caf\xC3\xA9 menu is cached for an hour.", "observation", "shop"));
  const std::int64_t ledgerId = add(memory("Ledger deploys need a second approval.", "decision", "ledger"));
  const std::int64_t unrelatedId = add(memory("Nothing to see here.", "bug", std::nullopt));
  // Two equal texts with equal tags score the same; the newer one comes first.
  Memory twin = memory("Rotate the signing keys.", "plan", "twins");
  twin.tags = {"source:memory"};
  const std::int64_t olderTwin = add(twin);
  twin.project = "other twins";
  const std::int64_t newerTwin = add(twin);
  (void)unrelatedId;

  static const struct {
    const char* name;
    SearchFilter filter;
    std::vector<std::int64_t> expected;
  } kCases[] = {
      {"stemmed, best first", {"deployed", {}, {}, {}, 10}, {deployId, ledgerId}},
      {"any of the words", {"cache approval", {}, {}, {}, 10}, {ledgerId, cafeId}},
      {"case and diacritics", {"CAFE", {}, {}, {}, 10}, {cafeId}},
      {"project", {"deploy", "ledger", {}, {}, 10}, {ledgerId}},
      {"type", {"deploy", {}, "plan", {}, 10}, {deployId}},
      {"every tag", {"deploy", {}, {}, {"ops", "source:memory"}, 10}, {deployId}},
      {"a missing tag", {"deploy", {}, {}, {"ops", "absent"}, 10}, {}},
      {"limit", {"deploy", {}, {}, {}, 1}, {deployId}},
      {"every field at once", {"deploy approval", "shop", "plan", {"ops"}, 1, "owner"}, {deployId}},
      {"another author", {"deploy", "shop", "plan", {"ops"}, 10, "ada"}, {}},
      {"equal scores newest first", {"signing", {}, {}, {}, 10}, {newerTwin, olderTwin}},
      {"common words left out", {"How do we deploy it?", {}, {}, {}, 10}, {deployId, ledgerId}},
      {"no word", {"", {}, {}, {}, 10}, {}},
      {"no match", {"kubernetes", {}, {}, {}, 10}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const SearchResult found = searchMemories(store, c.filter);
    EXPECT_EQ(found.error.message, "");
    EXPECT_EQ(hitIds(found), c.expected);
  }

  const SearchResult found = searchMemories(store, {"deploy", {}, {}, {}, 10});
  ASSERT_EQ(found.hits.size(), 2u);
  EXPECT_LT(found.hits[0].score, found.hits[1].score) << "lower is better";
  EXPECT_EQ(found.hits[0].row.memory.tags, deploy.tags);
  EXPECT_EQ(markedSnippet(found.hits[0]),
            "**Deploying** the shop: run the **deploy** script, then check the **deploy** log.");
  const std::string longText = "Alpha " + std::string(40, 'x') + " words before the match " + std::string(200, 'y') +
                               " and a " + "needle" + " in the middle of " +
                               "many more words that follow it for a good while longer than a snippet";
  add(memory(longText, "research", "long"));
  const SearchResult cut = searchMemories(store, {"needle", {}, {}, {}, 10});
  ASSERT_EQ(cut.hits.size(), 1u);
  EXPECT_NE(markedSnippet(cut.hits[0]).find("**needle**"), std::string::npos) << cut.hits[0].snippet;
  EXPECT_NE(cut.hits[0].snippet.find("\xE2\x80\xA6"), std::string::npos) << cut.hits[0].snippet;

  // A query of common words only searches for them.
  EXPECT_EQ(searchMemories(store, {"the", {}, {}, {}, 10}).hits.size(), 5u);

  // A forgotten memory is no longer found.
  ASSERT_TRUE(forgetMemory(store, deployId).error.empty());
  EXPECT_EQ(hitIds(searchMemories(store, {"deployed", {}, {}, {}, 10})), std::vector<std::int64_t>{ledgerId});
}

TEST_P(StoreTest, SearchWordsAreNeverQuerySyntax) {
  const std::int64_t id = add(
      memory("Use AND, OR and NOT NEAR the col: x \"quoted\" caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "plan", "shop"));
  static const struct {
    const char* query;
    bool finds;
  } kCases[] = {
      {"\"", false},
      {"\"\"\"", false},
      {"*", false},
      {"NEAR(", true},
      {"NEAR(use x, 2)", true},
      {"AND", true},
      {"OR", true},
      {"NOT", true},
      {"-x", true},
      {"col:x", true},
      {"content:use", true},
      {"(", false},
      {")", false},
      {"^use", true},
      {"use*", true},
      {"+ - : ^ { } [ ]", false},
      {"'; DROP TABLE notes; --", false},
      {"caf\xC3\xA9", true},
      {"\xE6\x97\xA5\xE6\x9C\xAC", true},
      {"\xE2\x80\x94", false},
      {"\xFF\xFE", false},
      {"quoted\"", true},
      {"\\", false},
      {"\x01\x02", false},
      {"{use}", true},
      {"a OR", true},
      {"a b c", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    const SearchResult found = searchMemories(store, {c.query, {}, {}, {}, 10});
    EXPECT_EQ(found.error.message, "");
    EXPECT_EQ(hitIds(found), c.finds ? std::vector<std::int64_t>{id} : std::vector<std::int64_t>{});
  }
  EXPECT_EQ(listMemories(store, {}).memories.size(), 1u);
}

TEST_P(StoreTest, RecordsEachMemorysAuthorAndFiltersByIt) {
  Memory byAda = memory("Deploy with the blue pipeline", "convention", "shop");
  byAda.author = "ada";
  Memory byOwner = memory("Deploy on Tuesdays only", "convention", "shop");
  const std::int64_t adaId = rememberMemory(store, byAda).id;
  const std::int64_t ownerId = rememberMemory(store, byOwner).id;
  // The same memory stored by another member stays its first author's.
  Memory again = byAda;
  again.author = "grace";
  EXPECT_TRUE(rememberMemory(store, again).duplicate);

  EXPECT_EQ(getMemory(store, adaId).memory->memory.author, "ada");
  EXPECT_EQ(getMemory(store, ownerId).memory->memory.author, "owner");
  ListFilter onlyAda;
  onlyAda.author = "ada";
  EXPECT_EQ(contents(listMemories(store, onlyAda)), std::vector<std::string>{"Deploy with the blue pipeline"});
  ListFilter onlyGrace;
  onlyGrace.author = "grace";
  EXPECT_TRUE(listMemories(store, onlyGrace).memories.empty());

  SearchFilter search{"deploy", {}, {}, {}, 10};
  const SearchResult both = searchMemories(store, search);
  ASSERT_EQ(both.hits.size(), 2u);
  for (const auto& hit : both.hits) EXPECT_EQ(hit.row.memory.author, hit.row.id == adaId ? "ada" : "owner");
  search.author = "owner";
  EXPECT_EQ(hitIds(searchMemories(store, search)), std::vector<std::int64_t>{ownerId});
  // A change keeps the author.
  MemoryChange change;
  change.content = "Deploy with the green pipeline";
  ASSERT_TRUE(updateMemory(store, adaId, change).error.empty());
  EXPECT_EQ(getMemory(store, adaId).memory->memory.author, "ada");
}

// The author filter is a condition of the query on both stores: a page of one author's memories
// is full, best first (a search) or newest first (a listing), however many newer memories of
// other authors hold the same words, more than the search's bound among them.
TEST_P(StoreTest, OneAuthorsPageIsFullWhenOthersStoredMoreSince) {
  std::vector<TimedMemory> batch;
  for (int i = 0; i < 12; ++i) {
    Memory m = memory("Deploy note " + std::to_string(i) + " of ada", "plan", "shop");
    m.author = "ada";
    batch.push_back({std::move(m), "2025-03-01T09:30:00.000Z"});
  }
  for (int i = 0; i < kSearchRankBound + 50; ++i) {
    Memory m = memory("Deploy note " + std::to_string(i) + " of grace", "plan", "shop");
    m.author = i % 2 == 0 ? "grace" : "owner";
    batch.push_back({std::move(m), "2025-03-02T09:30:00.000Z"});
  }
  for (const InsertResult& r : rememberMemoriesAt(store, batch)) ASSERT_TRUE(r.error.empty()) << r.error.message;

  ListFilter listed;
  listed.author = "ada";
  listed.limit = 10;
  const ListResult page = listMemories(store, listed);
  ASSERT_TRUE(page.error.empty()) << page.error.message;
  ASSERT_EQ(page.memories.size(), 10u);
  for (const auto& row : page.memories) EXPECT_EQ(row.memory.author, "ada");
  EXPECT_EQ(page.memories.front().memory.content, "Deploy note 11 of ada");

  SearchFilter search{"deploy note", {}, {}, {}, 10, "ada"};
  const SearchResult found = searchMemories(store, search);
  ASSERT_TRUE(found.error.empty()) << found.error.message;
  ASSERT_EQ(found.hits.size(), 10u);
  for (const auto& hit : found.hits) EXPECT_EQ(hit.row.memory.author, "ada") << hit.row.memory.content;
}

TEST_P(StoreTest, MembersAreAddedFoundAndRemoved) {
  const std::string adaHash = memberKeyHash("tmk_ada-secret");
  EXPECT_EQ(adaHash.size(), 64u);
  EXPECT_EQ(memberKeyHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const MemberChange added = addMember(store, "ada", adaHash);
  ASSERT_EQ(added.error.message, "");
  EXPECT_TRUE(added.done);
  EXPECT_FALSE(addMember(store, "ada", memberKeyHash("tmk_other")).done) << "a name is taken once";
  EXPECT_TRUE(addMember(store, "grace", memberKeyHash("tmk_grace")).done);
  static const char* const kBadNames[] = {"", "owner", "two words", "a/b", "\xC3\xA9"};
  for (const char* name : kBadNames) {
    SCOPED_TRACE(name);
    EXPECT_NE(addMember(store, name, memberKeyHash(std::string("k") + name)).error.message, "");
  }

  const MemberList listed = listMembers(store);
  ASSERT_EQ(listed.error.message, "");
  ASSERT_EQ(listed.members.size(), 2u);
  EXPECT_EQ(listed.members[0].name, "ada");
  EXPECT_EQ(listed.members[1].name, "grace");
  EXPECT_FALSE(listed.members[0].addedAt.empty());

  EXPECT_EQ(findMember(store, adaHash).name, std::optional<std::string>("ada"));
  EXPECT_EQ(findMember(store, memberKeyHash("tmk_unknown")).name, std::nullopt);
  // By name, as a member an identity provider names is found.
  EXPECT_EQ(findMemberNamed(store, "ada").name, std::optional<std::string>("ada"));
  EXPECT_EQ(findMemberNamed(store, "Ada").name, std::nullopt) << "names are exact";
  EXPECT_EQ(findMemberNamed(store, "nobody").name, std::nullopt);
  EXPECT_EQ(findMemberNamed(store, "owner").name, std::nullopt);
  EXPECT_TRUE(addMember(store, "ada.l+team@example.test", memberKeyHash("tmk_mail")).done) << "an e-mail address";
  EXPECT_EQ(findMemberNamed(store, "ada.l+team@example.test").name, std::optional<std::string>("ada.l+team@example.test"));
  EXPECT_TRUE(removeMember(store, "ada.l+team@example.test").done);
  const MemberChange removed = removeMember(store, "ada");
  ASSERT_EQ(removed.error.message, "");
  EXPECT_TRUE(removed.done);
  EXPECT_FALSE(removeMember(store, "ada").done);
  EXPECT_EQ(findMember(store, adaHash).name, std::nullopt) << "a removed member's key is found no more";
  EXPECT_EQ(findMemberNamed(store, "ada").name, std::nullopt) << "nor the member by name";
  EXPECT_EQ(listMembers(store).members.size(), 1u);
}

TEST_P(StoreTest, TheChangeMarkMovesWithEveryCommit) {
  ChangeWatch watch;
  ASSERT_EQ(openChangeWatch(store, watch), "");
  std::int64_t id = 0;
  MemoryChange change;
  change.content = "watched, changed";
  Memory again = memory("watched, changed", "bug", "shop");
  again.tags.push_back("new tag");
  const std::function<void()> writes[] = {
      [&] { id = add(memory("watched", "plan", "shop")); },
      [&] { EXPECT_TRUE(updateMemory(store, id, change).error.empty()); },
      [&] { EXPECT_TRUE(rememberMemory(store, again).duplicate); },
      [&] { EXPECT_TRUE(forgetMemory(store, id).error.empty()); },
  };
  for (const auto& write : writes) {
    const std::int64_t before = changeMark(watch);
    EXPECT_GE(before, 0);
    write();
    EXPECT_NE(changeMark(watch), before);
  }
  if (!isPostgres()) {
    // PostgreSQL's mark also moves with writes elsewhere in its cluster.
    const std::int64_t mark = changeMark(watch);
    listMemories(store, {});
    EXPECT_EQ(changeMark(watch), mark) << "a read is no change";
  }
  ChangeWatch closed;
  EXPECT_EQ(changeMark(closed), -1);
}

// A remember that does not wait keeps secrets out before its commit wherever that runs: on the
// calling thread (SQLite on a file, WriteOn::hereIfIdle while the writer is idle) or from the
// write loop (PostgreSQL, directly and behind the pooler). Masked, refused with nothing stored
// and the secret in no answer, or kept.
TEST_P(StoreTest, ARememberThatDoesNotWaitKeepsSecretsOutBeforeItsCommit) {
  testsupport::TempDir dir;
  if (!isPostgres()) {
    // The in-memory store's writes always go to its writer; a file's may be committed here.
    closeStore(store);
    ASSERT_EQ(openStore(store, dir.path() + "/memories.db", OpenMode::readWrite), "");
  }
  const std::string secret = "AKIAIOSFODNN7EXAMPLE";
  const std::string text = "Deploy with the key " + secret + " from the vault.";
  const std::string masked = "Deploy with the key [redacted: aws access key] from the vault.";
  static const struct {
    SecretPolicy policy;
    const char* stored;  // "masked", "plain" or "" (refused: nothing)
  } kCases[] = {{SecretPolicy::mask, "masked"}, {SecretPolicy::refuse, ""}, {SecretPolicy::off, "plain"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(secretPolicyName(c.policy)));
    store.secrets = c.policy;
    const std::string project = "secrets-" + std::string(secretPolicyName(c.policy));
    std::promise<InsertResult> answered;
    rememberMemoryThen(
        store, memory(text, "plan", project), [&](InsertResult r) { answered.set_value(std::move(r)); },
        WriteOn::hereIfIdle);
    const InsertResult r = answered.get_future().get();
    EXPECT_EQ(r.error.message.find(secret), std::string::npos) << "the secret never comes back";
    ListFilter filter;
    filter.project = project;
    const ListResult listed = listMemories(store, filter);
    ASSERT_EQ(listed.error.message, "");
    if (*c.stored == '\0') {
      EXPECT_EQ(r.error.code, StoreCode::badInput) << r.error.message;
      EXPECT_EQ(r.id, 0);
      EXPECT_TRUE(listed.memories.empty()) << "nothing with the secret was stored";
      continue;
    }
    ASSERT_EQ(r.error.message, "");
    EXPECT_EQ(r.masked.size(), *c.stored == 'm' ? 1u : 0u);
    ASSERT_EQ(listed.memories.size(), 1u);
    EXPECT_EQ(listed.memories[0].id, r.id);
    EXPECT_EQ(listed.memories[0].memory.content, *c.stored == 'm' ? masked : text);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values("sqlite", "postgres", "pgbouncer"),
                         [](const ::testing::TestParamInfo<std::string>& store) { return store.param; });

// Searches with a bound of 4 ranked memories per word: "alpha" is common (in 11 memories),
// "zebra" and the number words are rare. Every "alpha" memory weighs the word in a band (a short
// memory), and its band is ranked whole (within 4 times the bound): older memories than the
// newest four are found, and the answer is proven exact.
TEST(StoreSearchBound, RanksRareWordsFullyAndCommonWordsByTheirBands) {
  Store store;
  ASSERT_EQ(openStore(store, ":memory:", OpenMode::readWrite, {.searchRankBound = 4}), "");
  const auto add = [&](const Memory& m) { return insertMemory(store, m, "2025-03-01T09:30:00.000Z").id; };
  const std::int64_t zebra = add(memory("An old note on the zebra crossing and alpha testing.", "bug", "b"));
  std::vector<std::int64_t> alpha;  // oldest first
  static const char* const kNumbers[] = {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"};
  for (int i = 0; i < 10; ++i) {
    alpha.push_back(
        add(memory(std::string("Alpha release notes number ") + kNumbers[i] + ".", "plan", i % 2 == 0 ? "a" : "b")));
  }
  const std::vector<std::int64_t> newest4 = {alpha[9], alpha[8], alpha[7], alpha[6]};
  using Ids = std::vector<std::int64_t>;

  static const struct {
    const char* name;
    SearchFilter filter;
    std::vector<std::int64_t> (*expected)(std::int64_t zebra, const std::vector<std::int64_t>& alpha);
  } kCases[] = {
      {"common word: its band, whole", {"alpha", {}, {}, {}, 10},
       [](std::int64_t, const Ids& a) { return Ids{a[9], a[8], a[7], a[6], a[5], a[4], a[3], a[2], a[1], a[0]}; }},
      {"common word, limit below the window", {"alpha", {}, {}, {}, 2},
       [](std::int64_t, const Ids& a) { return Ids{a[9], a[8]}; }},
      {"rare word first, then the common word's best", {"alpha zebra", {}, {}, {}, 10},
       [](std::int64_t z, const Ids& a) { return Ids{z, a[9], a[8], a[7], a[6], a[5], a[4], a[3], a[2], a[1]}; }},
      {"rare word alone fills the limit", {"alpha zebra", {}, {}, {}, 1},
       [](std::int64_t z, const Ids&) { return Ids{z}; }},
      {"rare words only: every holder ranked", {"zebra one ten", {}, {}, {}, 10},
       [](std::int64_t z, const Ids& a) { return Ids{z, a[9], a[0]}; }},
      {"project filter: that project's memories", {"alpha", "a", {}, {}, 10},
       [](std::int64_t, const Ids& a) { return Ids{a[8], a[6], a[4], a[2], a[0]}; }},
      {"filter: an old memory is found behind newer ones that do not pass", {"alpha", {}, "bug", {}, 10},
       [](std::int64_t z, const Ids&) { return Ids{z}; }},
      {"type filter leaves out the rare word's memory", {"alpha zebra", {}, "plan", {}, 10},
       [](std::int64_t, const Ids& a) { return Ids{a[9], a[8], a[7], a[6], a[5], a[4], a[3], a[2], a[1], a[0]}; }},
      {"tag filter on the rare word's memory", {"zebra alpha", {}, {}, {"project:b"}, 10},
       [](std::int64_t z, const Ids& a) { return Ids{z, a[9], a[7], a[5], a[3], a[1]}; }},
      {"a word no memory holds takes no part", {"kubernetes alpha", {}, {}, {}, 3},
       [](std::int64_t, const Ids& a) { return Ids{a[9], a[8], a[7]}; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const SearchResult found = searchMemories(store, c.filter);
    EXPECT_EQ(found.error.message, "");
    const std::vector<std::int64_t> ids = hitIds(found);
    const std::vector<std::int64_t> expected = c.expected(zebra, alpha);
    if (std::string(c.name).rfind("rare words only", 0) == 0) {
      EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()),
                std::set<std::int64_t>(expected.begin(), expected.end()));
    } else {
      EXPECT_EQ(ids, expected);
    }
    for (std::size_t i = 1; i < found.hits.size(); ++i) {
      if (found.hits[i - 1].row.id == zebra) continue;  // ranked by the rare word, ahead of the window
      EXPECT_LE(found.hits[i - 1].score, found.hits[i].score);
    }
    for (const auto& hit : found.hits) EXPECT_FALSE(hit.highlights.empty()) << hit.snippet;
  }

  // Words read as search syntax elsewhere stay words on every path.
  for (const char* query : {"\"", "NEAR(alpha, 2)", "alpha OR", "col:alpha", "alpha*", "zebra AND alpha",
                            "-alpha ^zebra", "\xE2\x80\x94 alpha", "'; DROP TABLE memories; --"}) {
    SCOPED_TRACE(query);
    const SearchResult found = searchMemories(store, {query, {}, {}, {}, 10});
    EXPECT_EQ(found.error.message, "");
  }
  EXPECT_EQ(hitIds(searchMemories(store, {"alpha*", {}, {}, {}, 4})), newest4);
}

TEST(StoreFile, EqualCallsInOneBatchStoreOneRow) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/memories.db";
  Store store;
  ASSERT_EQ(openStore(store, path, OpenMode::readWrite, {.busyTimeoutMs = 30000}), "");
  // A statement that fails for one content, so that one call of the batch fails.
  {
    OtherConnection other(path);
    ASSERT_EQ(other.run("CREATE TRIGGER refuse BEFORE INSERT ON memories WHEN new.content = 'poison'"
                        " BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              "");
  }
  // Another program holds the write lock: the first call waits in the writer (or still in the
  // queue), and the calls after it queue up, to be taken together into one transaction.
  OtherConnection locker(path);
  ASSERT_EQ(locker.run("BEGIN IMMEDIATE"), "");
  auto first = std::async(std::launch::async, [&] { return rememberMemory(store, memory("first", "plan", "shop")); });
  std::vector<std::future<InsertResult>> equal;
  for (int i = 0; i < 8; ++i) {
    equal.push_back(
        std::async(std::launch::async, [&] { return rememberMemory(store, memory("same", "plan", "shop")); }));
  }
  auto poisoned =
      std::async(std::launch::async, [&] { return rememberMemory(store, memory("poison", "plan", "shop")); });
  auto last = std::async(std::launch::async, [&] { return rememberMemory(store, memory("last", "plan", "shop")); });
  // All eleven are waiting before the lock goes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (unansweredWrites(store) < 11 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(unansweredWrites(store), 11u);
  ASSERT_EQ(locker.run("COMMIT"), "");

  EXPECT_EQ(first.get().error.message, "");
  int fresh = 0;
  std::set<std::int64_t> ids;
  for (auto& f : equal) {
    const InsertResult r = f.get();
    EXPECT_EQ(r.error.message, "");
    fresh += r.duplicate ? 0 : 1;
    ids.insert(r.id);
  }
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(ids.size(), 1u);
  const InsertResult refused = poisoned.get();
  EXPECT_NE(refused.error.message.find("refused"), std::string::npos) << refused.error.message;
  EXPECT_EQ(refused.id, 0);
  EXPECT_EQ(last.get().error.message, "") << "one failing call leaves the others of its batch in";
  // Which of the waiting calls reached the queue first is up to the threads; the rows are one each.
  std::vector<std::string> stored = contents(listMemories(store, {}));
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"first", "last", "same"}));
}

TEST(StoreFile, ManyWritersAtOnce) {
  // With sync full, a batch's sync runs on the syncer thread while the writer runs the next.
  for (const SyncSetting sync : {SyncSetting::normal, SyncSetting::full}) {
  SCOPED_TRACE(sync == SyncSetting::full ? "sync full" : "sync normal");
  testsupport::TempDir dir;
  Store store;
  // Opens a new file for each sync setting, so the rows of the first round do not count in the
  // second.
  ASSERT_EQ(openStore(store, dir.path() + "/memories.db", OpenMode::readWrite, {.sync = sync}), "");
  // Sixteen threads with 40 memories each give 640 different contents, so no call may be answered
  // as a duplicate.
  constexpr int kThreads = 16;
  constexpr int kEach = 40;
  // Each thread appends to a list of its own, which is why the results need no lock; the outer
  // vector keeps its size while they run.
  std::vector<std::vector<std::int64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const InsertResult r =
            rememberMemory(store, memory("memory " + std::to_string(t) + "/" + std::to_string(i), "plan", "shop"));
        // Leaves out failures and duplicates, so either of them shows up as a total below 640.
        if (r.error.empty() && !r.duplicate) ids[t].push_back(r.id);
        // Mixes in a search on every tenth turn, so readers run beside the writer; the result
        // itself does not matter.
        if (i % 10 == 0) (void)searchMemories(store, {"memory", {}, {}, {}, 5});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::int64_t> all;
  for (const auto& list : ids) all.insert(list.begin(), list.end());
  // A set drops repeats, so the full count also shows that no id was handed out twice.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  ListFilter everything;
  // Must be above the 640 rows, or the limit and not the store would decide the count.
  everything.limit = 10000;
  EXPECT_EQ(listMemories(store, everything).memories.size(), static_cast<std::size_t>(kThreads * kEach));
  closeStore(store);
  // Reads the file again through a new open, which shows that the confirmed rows are in the
  // database and not merely in the first store's memory.
  ASSERT_EQ(openStore(store, dir.path() + "/memories.db", OpenMode::readOnly), "");
  EXPECT_EQ(listMemories(store, everything).memories.size(), static_cast<std::size_t>(kThreads * kEach));
  }
}

TEST(StoreFile, ReadersOfOtherProgramsNeverDelayAWrite) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/memories.db";
  Store store;
  // With a long busy timeout, a write that waited for the reader would still be waiting below.
  ASSERT_EQ(openStore(store, path, OpenMode::readWrite, {.busyTimeoutMs = 60000}), "");
  ASSERT_EQ(rememberMemory(store, memory("before", "plan", "shop")).error.message, "");

  OtherConnection reader(path);
  ASSERT_EQ(reader.run("BEGIN"), "");
  ASSERT_EQ(reader.text("SELECT count(*) FROM memories"), "1");
  // Enough to fill the log past the checkpoint threshold while the reader holds its snapshot.
  auto writes = std::async(std::launch::async, [&] {
    std::string error;
    for (int i = 0; i < 60 && error.empty(); ++i) {
      error = rememberMemory(store, memory(std::to_string(i) + std::string(100000, 'w'), "plan", "shop")).error.message;
    }
    return error;
  });
  ASSERT_EQ(writes.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a write waited for the reader";
  EXPECT_EQ(writes.get(), "");
  EXPECT_EQ(reader.text("SELECT count(*) FROM memories"), "1") << "the reader keeps its snapshot";
  EXPECT_EQ(listMemories(store, {}).memories.size(), 61u) << "the store's readers see the commits";
  ASSERT_EQ(reader.run("COMMIT"), "");
  EXPECT_EQ(reader.text("SELECT count(*) FROM memories"), "61");
}

// A write its caller's thread may commit (WriteOn::hereIfIdle) is committed, synced and
// answered there while the writer is idle, as the writer would answer it; while another program
// holds the write lock it never waits there: it is queued, and the writer answers it once the
// lock goes.
TEST(StoreFile, ACallersThreadCommitsWhileTheWriterIsIdleAndNeverWaitsThere) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/memories.db";
  Store store;
  ASSERT_EQ(openStore(store, path, OpenMode::readWrite, {.busyTimeoutMs = 60000}), "");
  const std::thread::id caller = std::this_thread::get_id();
  const auto here = [&](const Memory& m) {
    std::optional<InsertResult> answer;
    std::thread::id answeredOn;
    rememberMemoryThen(
        store, m,
        [&](InsertResult r) {
          answer = std::move(r);
          answeredOn = std::this_thread::get_id();
        },
        WriteOn::hereIfIdle);
    EXPECT_TRUE(answer.has_value()) << "answered before the call returned";
    EXPECT_EQ(answeredOn, caller);
    return answer.value_or(InsertResult{});
  };
  const InsertResult first = here(memory("first", "plan", "shop"));
  EXPECT_EQ(first.error.message, "");
  EXPECT_FALSE(first.duplicate);
  Memory again = memory("first", "plan", "shop");
  again.tags.push_back("again");
  const InsertResult equal = here(again);
  EXPECT_EQ(equal.id, first.id);
  EXPECT_TRUE(equal.duplicate);
  EXPECT_EQ(unansweredWrites(store), 0u);

  OtherConnection locker(path);
  ASSERT_EQ(locker.run("BEGIN IMMEDIATE"), "");
  std::promise<std::pair<InsertResult, std::thread::id>> later;
  rememberMemoryThen(
      store, memory("second", "plan", "shop"),
      [&](InsertResult r) { later.set_value({std::move(r), std::this_thread::get_id()}); }, WriteOn::hereIfIdle);
  // Returned with the lock still held elsewhere: queued, unanswered.
  EXPECT_EQ(unansweredWrites(store), 1u);
  ASSERT_EQ(locker.run("COMMIT"), "");
  const auto [second, answeredOn] = later.get_future().get();
  EXPECT_EQ(second.error.message, "");
  EXPECT_NE(second.id, first.id);
  EXPECT_NE(answeredOn, caller) << "the writer answered it";

  // Enough to fill the log past the checkpoint threshold from this thread: the writer copies it
  // into the database (a write that comes while it does is queued for it), and every memory is
  // there after a reopen.
  for (int i = 0; i < 60; ++i) {
    std::promise<InsertResult> stored;
    rememberMemoryThen(
        store, memory(std::to_string(i) + std::string(100000, 'c'), "plan", "shop"),
        [&](InsertResult r) { stored.set_value(std::move(r)); }, WriteOn::hereIfIdle);
    ASSERT_EQ(stored.get_future().get().error.message, "");
  }
  struct stat file {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::stat(path.c_str(), &file) == 0 && file.st_size < 3000000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(file.st_size, 3000000) << "the log was copied into the database";
  closeStore(store);
  ASSERT_EQ(openStore(store, path, OpenMode::readOnly), "");
  ListFilter everything;
  everything.limit = 100;
  const ListResult listed = listMemories(store, everything);
  ASSERT_EQ(listed.memories.size(), 62u);
  EXPECT_EQ(listed.memories.back().memory.tags, (std::vector<std::string>{"source:memory", "project:shop", "again"}));
}

TEST(StoreFile, AWriteLockHeldElsewhereFailsAfterTheBusyTimeout) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/memories.db";
  Store store;
  ASSERT_EQ(openStore(store, path, OpenMode::readWrite, {.busyTimeoutMs = 200}), "");
  OtherConnection locker(path);
  ASSERT_EQ(locker.run("BEGIN IMMEDIATE"), "");
  const InsertResult blocked = rememberMemory(store, memory("blocked", "plan", "shop"));
  EXPECT_EQ(blocked.error.message,
            "cannot store memory: the database is locked by another program (waited 200 ms for its write lock)");
  EXPECT_EQ(blocked.error.code, StoreCode::unavailable);
  EXPECT_EQ(forgetMemory(store, 1).error.message, blocked.error.message);
  ASSERT_EQ(locker.run("ROLLBACK"), "");
  EXPECT_EQ(rememberMemory(store, memory("blocked", "plan", "shop")).error.message, "");
}

TEST(StoreFile, FilesAreForTheOwnerOnly) {
  testsupport::TempDir dir;
  const auto modeOf = [](const std::string& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 0777) : -1;
  };
  const std::string path = dir.path() + "/memories.db";
  {
    Store store;
    ASSERT_EQ(openStore(store, path, OpenMode::readWrite), "");
    ASSERT_EQ(rememberMemory(store, memory("private", "plan", "shop")).error.message, "");
    for (const char* suffix : {"", "-wal", "-shm"}) {
      SCOPED_TRACE(suffix);
      EXPECT_EQ(modeOf(path + suffix), 0600);
    }
  }
  // A database another program made readable by everyone is tightened when opened for writing.
  const std::string loose = dir.path() + "/loose.db";
  {
    Store first;
    ASSERT_EQ(openStore(first, loose, OpenMode::readWrite), "");
  }
  ASSERT_EQ(::chmod(loose.c_str(), 0644), 0);
  Store store;
  ASSERT_EQ(openStore(store, loose, OpenMode::readWrite), "");
  EXPECT_EQ(modeOf(loose), 0600);
  EXPECT_EQ(modeOf(loose + "-wal"), 0600);
}

// Returns the whole file, or "" when it cannot be opened. Missing and empty files look alike, so
// tests that depend on the difference also check the size or existence.
std::string fileBytes(const std::string& path) {
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char buffer[65536];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return bytes;
}

// Does not follow links, so a link counts as existing even when its target does not.
bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Each case puts a foreign file at the path, tries to open it for writing, and expects a specific
// refusal with the bytes untouched.
TEST(StoreFileGuard, AFileOfAnotherProgramIsRefusedUnchanged) {
  static const struct {
    // Either sql or bytes is set and the other is null; error is a part of the expected text, not
    // the whole of it.
    const char* name;
    const char* sql;  // run on a new file by another program; null: the file holds `bytes`
    const char* bytes;
    const char* error;
  } kCases[] = {
      {"another program's tables",
       "CREATE TABLE users(id INTEGER PRIMARY KEY, name TEXT); INSERT INTO users VALUES (1,'a')", nullptr,
       "holds tables of another program (\"users\")"},
      {"a memories table of another shape", "CREATE TABLE memories(id INTEGER PRIMARY KEY, body TEXT)", nullptr,
       "its table \"memories\" is not this service's"},
      {"another application id", "PRAGMA application_id = 1234; CREATE TABLE memories(x)", nullptr,
       "another program's database (application id 1234)"},
      {"a newer schema", "PRAGMA user_version = 99", nullptr, "written by a newer version"},
      {"not a database", nullptr, "hello, this is not SQLite at all, but long enough to be looked at.......",
       "file is not a database"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/other.db";
    if (c.sql != nullptr) {
      // Lives only inside this branch, so the foreign connection is closed and its file complete
      // before the bytes are recorded.
      OtherConnection other(path);
      ASSERT_EQ(other.run(c.sql), "");
    } else {
      dir.write("other.db", c.bytes);
    }
    const std::string before = fileBytes(path);
    Store store;
    const std::string error = openStore(store, path, OpenMode::readWrite);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // Switching a database to WAL mode rewrites its header, so equal bytes also show that the
    // checks ran before that switch.
    EXPECT_EQ(fileBytes(path), before) << "not a byte changed (the journal mode neither)";
    EXPECT_FALSE(exists(path + "-wal"));
  }
}

TEST(StoreFileGuard, AnotherProgramsLogIsNotCopiedIntoItsFile) {
  // Another program's database in WAL mode as a crash leaves it: commits in its -wal only.
  testsupport::TempDir dir;
  const std::string live = dir.path() + "/live.db";
  const std::string path = dir.path() + "/other.db";
  // Stays open for the whole test: closing the last connection would copy the log into the
  // database and remove it, and there would be nothing left to imitate a crash with.
  OtherConnection other(live);
  // Automatic checkpoints are off, so the table and its row remain in the log and the main file
  // does not hold them yet.
  ASSERT_EQ(other.run("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                      "CREATE TABLE users(id INTEGER PRIMARY KEY, name TEXT); INSERT INTO users VALUES (1, 'a')"),
            "");
  // Copies the database and its log under a new name, without the shared-memory file, so nobody
  // has the copy open and the log still has to be read.
  dir.write("other.db", fileBytes(live));
  dir.write("other.db-wal", fileBytes(live + "-wal"));
  const std::string before = fileBytes(path);
  const std::string log = fileBytes(path + "-wal");
  // A log starts with a 32-byte header, so a greater size shows that it holds committed pages.
  ASSERT_GT(log.size(), 32u);
  Store store;
  const std::string error = openStore(store, path, OpenMode::readWrite);
  // The foreign table is visible only through the log. The store therefore has to read the log to
  // refuse correctly, yet must not copy it into the file, as the next two checks show.
  EXPECT_NE(error.find("holds tables of another program"), std::string::npos) << error;
  EXPECT_EQ(fileBytes(path), before) << "the log was not copied into the file";
  EXPECT_EQ(fileBytes(path + "-wal"), log);
}

TEST(StoreFileGuard, NewAndOldDatabasesOfTheServiceCarryItsApplicationId) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/new.db";
  {
    Store store;
    ASSERT_EQ(openStore(store, path, OpenMode::readWrite), "");
  }
  OtherConnection check(path);
  EXPECT_EQ(check.text("PRAGMA application_id"), std::to_string(0x746f6c76));
  // An empty file (one another program made for the service) is taken as a new database.
  dir.write("empty.db", "");
  Store empty;
  EXPECT_EQ(openStore(empty, dir.path() + "/empty.db", OpenMode::readWrite), "");
}

// Tries a link at each of the three paths. Following it would let the store write to, or change
// the mode of, a file elsewhere.
TEST(StoreFileGuard, ALinkAtTheDatabaseOrItsCompanionsIsRefused) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/memories.db";
    // The two companion cases need a real database beside the link. For the empty suffix the link
    // itself takes the database's place, so nothing is created first.
    if (std::string(suffix) != "") {
      Store first;
      ASSERT_EQ(openStore(first, path, OpenMode::readWrite), "");
    }
    dir.write("target", "someone else's file");
    // Gives the target a mode other than the 0600 the store sets on its own files, so a mode
    // change made through the link would be noticed.
    ASSERT_EQ(::chmod((dir.path() + "/target").c_str(), 0644), 0);
    ::unlink((path + suffix).c_str());
    ASSERT_EQ(::symlink((dir.path() + "/target").c_str(), (path + suffix).c_str()), 0);
    Store store;
    const std::string error = openStore(store, path, OpenMode::readWrite);
    EXPECT_NE(error.find("is a symbolic link"), std::string::npos) << error;
    struct stat info {};
    ASSERT_EQ(::stat((dir.path() + "/target").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u) << "the link's target keeps its mode";
    EXPECT_EQ(fileBytes(dir.path() + "/target"), "someone else's file");
  }
}

TEST(StoreFileGuard, AWriteAheadLogOfAnotherDatabaseIsRefused) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/a.db";
  {
    Store a;
    ASSERT_EQ(openStore(a, path, OpenMode::readWrite), "");
    for (int i = 0; i < 20; ++i)
      ASSERT_EQ(rememberMemory(a, memory("a " + std::to_string(i), "plan", "a")).error.message, "");
  }
  ASSERT_FALSE(exists(path + "-wal")) << "a clean close leaves no log";
  std::string foreignLog;
  {
    Store b;
    ASSERT_EQ(openStore(b, dir.path() + "/b.db", OpenMode::readWrite), "");
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(rememberMemory(b, memory(std::string(300, 'b') + std::to_string(i), "bug", "b")).error.message, "");
    }
    foreignLog = fileBytes(dir.path() + "/b.db-wal");  // while b is open, its log holds its commits
  }
  ASSERT_GT(foreignLog.size(), 32u);
  dir.write("a.db-wal", foreignLog);
  const std::string before = fileBytes(path);
  {
    Store store;
    const std::string error = openStore(store, path, OpenMode::readWrite);
    EXPECT_NE(error.find("does not belong to it"), std::string::npos) << error;
  }
  EXPECT_EQ(fileBytes(path), before);
  EXPECT_EQ(fileBytes(path + "-wal"), foreignLog);
  ASSERT_EQ(::unlink((path + "-wal").c_str()), 0);
  ::unlink((path + "-shm").c_str());
  Store store;
  ASSERT_EQ(openStore(store, path, OpenMode::readWrite), "");
  EXPECT_EQ(listMemories(store, {}).memories.size(), 20u);
}

// Once the path names another file than the one opened, or once the disk fails a sync of the
// log, every write is refused, said once, and reads go on.
TEST(StoreFileGuard, WritesAreRefusedOnceThePathNamesAnotherFileOrASyncFails) {
  static const struct {
    const char* name;
    void (*change)(const std::string& path, Store& store);
    const char* warned;
    std::vector<std::string> listed;  // newest first
  } kCases[] = {
      {"moved", [](const std::string& path, Store&) { ASSERT_EQ(::rename(path.c_str(), (path + ".moved").c_str()), 0); },
       "replaced, moved or deleted", {"kept"}},
      {"deleted", [](const std::string& path, Store&) { ASSERT_EQ(::unlink(path.c_str()), 0); },
       "replaced, moved or deleted", {"kept"}},
      {"replaced",
       [](const std::string& path, Store&) {
         {
           Store other;
           ASSERT_EQ(openStore(other, path + ".backup", OpenMode::readWrite), "");
         }
         ASSERT_EQ(::rename((path + ".backup").c_str(), path.c_str()), 0);
       },
       "replaced, moved or deleted", {"kept"}},
      {"log deleted", [](const std::string& path, Store&) { ASSERT_EQ(::unlink((path + "-wal").c_str()), 0); },
       "replaced, moved or deleted", {"kept"}},
      // The descriptor the store syncs its log through now names a pipe, which cannot be synced:
      // the disk's refusal, as the store meets it. The first refused write was committed before
      // its sync failed: it is read, though never confirmed.
      {"the log's sync fails",
       [](const std::string&, Store& store) {
         int pipe[2];
         ASSERT_EQ(::pipe(pipe), 0);
         ASSERT_GE(::dup2(pipe[0], dynamic_cast<sqlite::SqliteStore&>(*store.backend).logSyncDescriptor()), 0);
         ::close(pipe[0]);
         ::close(pipe[1]);
       },
       "syncing its log failed", {"lost 0", "kept"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/memories.db";
    std::vector<std::string> warnings;
    StoreSettings settings;
    settings.warn = [&warnings](const std::string& line) { warnings.push_back(line); };
    Store store;
    ASSERT_EQ(openStore(store, path, OpenMode::readWrite, settings), "");
    ASSERT_EQ(rememberMemory(store, memory("kept", "plan", "shop")).error.message, "");
    c.change(path, store);
    for (int i = 0; i < 3; ++i) {
      const InsertResult refused = rememberMemory(store, memory("lost " + std::to_string(i), "plan", "shop"));
      EXPECT_NE(refused.error.message.find("writes are refused"), std::string::npos) << refused.error.message;
      EXPECT_EQ(refused.error.message.find(path), std::string::npos) << "clients never see the path";
      EXPECT_EQ(refused.error.code, StoreCode::writesRefused);
      EXPECT_EQ(refused.id, 0);
    }
    // The forms that do not wait are refused alike, on the writer thread.
    std::promise<StoreError> remembered;
    std::promise<StoreError> updated;
    std::promise<StoreError> forgotten;
    rememberMemoryThen(store, memory("later", "plan", "shop"),
                       [&remembered](InsertResult r) { remembered.set_value(r.error); });
    MemoryChange change;
    change.content = "changed";
    updateMemoryThen(store, 1, change, {}, [&updated](UpdateResult r) { updated.set_value(r.error); });
    forgetMemoryThen(store, 1, {}, [&forgotten](ForgetResult r) { forgotten.set_value(r.error); });
    for (auto* answer : {&remembered, &updated, &forgotten}) {
      const StoreError error = answer->get_future().get();
      EXPECT_EQ(error.code, StoreCode::writesRefused);
      EXPECT_NE(error.message.find("writes are refused"), std::string::npos) << error.message;
    }
    EXPECT_EQ(forgetMemory(store, 1).error.code, StoreCode::writesRefused);
    EXPECT_EQ(updateMemory(store, 1, change).error.code, StoreCode::writesRefused);
    ASSERT_EQ(warnings.size(), 1u) << "said once";
    EXPECT_NE(warnings[0].find(path), std::string::npos);
    EXPECT_NE(warnings[0].find(c.warned), std::string::npos) << warnings[0];
    const ListResult listed = listMemories(store, {});
    EXPECT_EQ(listed.error.message, "");
    EXPECT_EQ(contents(listed), c.listed) << "reads go on";
  }
}

// A database of the impact bands' version (6, as the build before the sessions wrote it) gets the
// sessions' tables, keeping its memories and their history; a fresh one is at the latest.
TEST(StoreFile, ALifecycleDatabaseGetsTheSessions) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/lifecycle.db";
  {
    Store store;
    ASSERT_EQ(openStore(store, path, OpenMode::readWrite), "");
    ASSERT_EQ(rememberMemory(store, memory("Deploy steps", "plan", "shop")).error.message, "");
    closeStore(store);
  }
  {
    OtherConnection check(path);
    EXPECT_EQ(check.text("PRAGMA user_version"), std::to_string(sqlite::kSchemaVersion));
    ASSERT_EQ(check.run("DROP TABLE page_sessions; DROP TABLE mcp_sessions; PRAGMA user_version = " +
                        std::to_string(sqlite::kBandsVersion)),
              "");
  }
  Store store;
  ASSERT_EQ(openStore(store, path, OpenMode::readWrite), "");
  EXPECT_EQ(listMemories(store, {}).memories.size(), 1u);
  ASSERT_EQ(openPageSession(store, {sessionTokenHash("t"), "owner", "k", false, 2'000'000'000}, 1'000, 10, 10).message,
            "");
  EXPECT_TRUE(findPageSession(store, sessionTokenHash("t"), 1'000).session);
  ASSERT_EQ(openMcpSession(store, {sessionTokenHash("m"), "owner", "{}", 1'000}, 0, 10).message, "");
  EXPECT_TRUE(useMcpSession(store, sessionTokenHash("m"), "owner", 1'000, 0, 0).session);
  closeStore(store);
  OtherConnection check(path);
  EXPECT_EQ(check.text("PRAGMA user_version"), std::to_string(sqlite::kSchemaVersion));
  EXPECT_EQ(check.text("SELECT count(*) FROM sqlite_master WHERE name IN ('page_sessions', 'mcp_sessions')"), "2");
  EXPECT_EQ(check.text("SELECT count(*) FROM pragma_table_info('memories') WHERE name = 'retired_at'"), "1");
  // The step done again over its own tables changes nothing.
  ASSERT_EQ(check.run("PRAGMA user_version = " + std::to_string(sqlite::kBandsVersion)), "");
  Store again;
  ASSERT_EQ(openStore(again, path, OpenMode::readWrite), "");
  EXPECT_TRUE(findPageSession(again, sessionTokenHash("t"), 1'000).session);
  closeStore(again);
  EXPECT_EQ(check.text("PRAGMA user_version"), std::to_string(sqlite::kSchemaVersion));
}

TEST(StoreFile, UpgradesAFirstVersionDatabaseInPlace) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/old.db";
  {
    OtherConnection old(path);
    ASSERT_EQ(old.run("CREATE TABLE memories (id INTEGER PRIMARY KEY AUTOINCREMENT, server TEXT NOT NULL,"
                      " type TEXT NOT NULL, content TEXT NOT NULL, tags TEXT NOT NULL, project TEXT,"
                      " confidence REAL NOT NULL, stored_at TEXT NOT NULL);"
                      "CREATE INDEX memories_by_project ON memories(project, id);"
                      "INSERT INTO memories (server, type, content, tags, project, confidence, stored_at) VALUES"
                      " ('dunmere-agent', 'plan', 'Deploy steps for the shop', '[\"a\"]', 'shop', 0.8, 't1'),"
                      " ('dunmere-agent', 'bug', 'Deploy steps for the shop', '[\"b\"]', 'shop', 0.8, 't2'),"
                      " ('dunmere-agent', 'plan', 'Cache rules', '[]', NULL, 0.6, 't3');"),
              "");
  }
  // Read-only, an old database lists, but has nothing to search with.
  {
    Store reader;
    ASSERT_EQ(openStore(reader, path, OpenMode::readOnly), "");
    EXPECT_EQ(listMemories(reader, {}).memories.size(), 3u);
    EXPECT_NE(searchMemories(reader, {"deploy", {}, {}, {}, 10}).error.message.find("no full-text index"),
              std::string::npos);
  }
  {
    Store store;
    ASSERT_EQ(openStore(store, path, OpenMode::readWrite), "");
    EXPECT_EQ(contents(listMemories(store, {})),
              (std::vector<std::string>{"Cache rules", "Deploy steps for the shop", "Deploy steps for the shop"}))
        << "duplicates already stored stay";
    EXPECT_EQ(hitIds(searchMemories(store, {"deploying", {}, {}, {}, 10})), (std::vector<std::int64_t>{2, 1}));
    // The oldest of the equal rows answers for them.
    Memory again = memory("Deploy steps for the shop", "decision", "shop");
    again.tags = {"c"};
    const InsertResult r = rememberMemory(store, again);
    EXPECT_TRUE(r.duplicate);
    EXPECT_EQ(r.id, 1);
    EXPECT_EQ(getMemory(store, 1).memory->memory.tags, (std::vector<std::string>{"a", "c"}));
    Memory cache = memory("Cache rules", "plan", std::nullopt);
    EXPECT_EQ(rememberMemory(store, cache).id, 3);
    EXPECT_EQ(rememberMemory(store, memory("New one", "plan", "shop")).id, 4);
  }
  OtherConnection check(path);
  check.useTokenizer();
  EXPECT_EQ(check.text("PRAGMA user_version"), std::to_string(sqlite::kSchemaVersion));
  EXPECT_EQ(check.text("SELECT count(*) FROM sqlite_master WHERE name IN ('page_sessions', 'mcp_sessions')"), "2");
  EXPECT_EQ(check.text("SELECT count(*) FROM memories WHERE updated_at IS NOT stored_at"), "0")
      << "older memories were last updated when stored";
  EXPECT_EQ(check.text("SELECT count(*) FROM pragma_table_info('memories') WHERE name = 'identity'"), "1");
  EXPECT_EQ(check.text("SELECT count(*) FROM sqlite_master WHERE name = 'memory_vectors'"), "1");
  EXPECT_EQ(check.text("SELECT group_concat(DISTINCT author) FROM memories"), "owner")
      << "older memories are the owner's";
  EXPECT_EQ(check.text("SELECT group_concat(DISTINCT scope) FROM memories"), "shared")
      << "older memories stay seen by everyone";
  EXPECT_EQ(check.text("SELECT count(*) FROM members"), "0");
  EXPECT_EQ(check.text("SELECT count(*) FROM memories WHERE identity IS NULL"), "0");
  EXPECT_EQ(check.text("SELECT count(*) FROM memories_fts WHERE memories_fts MATCH 'deploy'"), "2");
  EXPECT_EQ(check.text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(check.text("PRAGMA integrity_check"), "ok");
  ASSERT_EQ(check.run("INSERT INTO memories_fts(memories_fts) VALUES ('integrity-check')"), "");

  // Opening it again changes nothing.
  Store again;
  ASSERT_EQ(openStore(again, path, OpenMode::readWrite), "");
  EXPECT_EQ(listMemories(again, {}).memories.size(), 4u);
  closeStore(again);
  // A database from a newer version is left alone.
  ASSERT_EQ(check.run("PRAGMA user_version = " + std::to_string(sqlite::kSchemaVersion + 1)), "");
  Store newer;
  EXPECT_NE(openStore(newer, path, OpenMode::readWrite).find("newer version"), std::string::npos);
}

// A database of the version before the vectors (the impact bands') gains their table and keeps
// its memories and its index as they are.
TEST(StoreFile, ADatabaseOfTheImpactBandsGainsTheVectorsTable) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/bands.db";
  {
    Store store;
    ASSERT_EQ(openStore(store, path, OpenMode::readWrite), "");
    ASSERT_EQ(rememberMemory(store, memory("Deploy steps for the shop", "plan", "shop")).error.message, "");
  }
  {
    OtherConnection old(path);
    ASSERT_EQ(old.run("DROP TABLE memory_vectors; PRAGMA user_version = " + std::to_string(sqlite::kBandsVersion)), "");
  }
  Store store;
  ASSERT_EQ(openStore(store, path, OpenMode::readWrite), "");
  EXPECT_EQ(hitIds(searchMemories(store, {"deploying", {}, {}, {}, 10})), (std::vector<std::int64_t>{1}));
  closeStore(store);
  OtherConnection check(path);
  EXPECT_EQ(check.text("PRAGMA user_version"), std::to_string(sqlite::kSchemaVersion));
  EXPECT_EQ(check.text("SELECT count(*) FROM sqlite_master WHERE name = 'memory_vectors'"), "1");
  EXPECT_EQ(check.text("PRAGMA integrity_check"), "ok");
}

// A database of the version before scopes: its memories become shared (nothing seen before is
// hidden), its members private by default; the step runs once, and a member's private memory
// beside a shared one of the same text is then a memory of its own.
TEST(StoreFile, UpgradesADatabaseFromBeforeScopes) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/scopes.db";
  {
    Store store;
    ASSERT_EQ(openStore(store, path, OpenMode::readWrite), "");
    ASSERT_TRUE(addMember(store, "ann", memberKeyHash("tmk_ann")).done);
    Memory m = memory("Deploy steps for the shop", "plan", "shop");
    m.author = "ann";
    ASSERT_EQ(rememberMemory(store, m).error.message, "");
  }
  {
    OtherConnection old(path);
    old.useTokenizer();
    ASSERT_EQ(old.run("DROP INDEX memories_private; ALTER TABLE memories DROP COLUMN scope;"
                      " ALTER TABLE members DROP COLUMN default_scope; PRAGMA user_version = " +
                      std::to_string(sqlite::kScopeVersion - 1)),
              "");
  }
  {
    Store reader;
    ASSERT_EQ(openStore(reader, path, OpenMode::readOnly), "");
    const ListResult listed = listMemories(reader, {});
    ASSERT_EQ(listed.memories.size(), 1u) << "read-only, the older database reads as shared: " << listed.error.message;
    EXPECT_EQ(findMember(reader, memberKeyHash("tmk_ann")).defaultScope, MemoryScope::private_);
  }
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open == 0 ? "upgraded" : "opened again");
    Store store;
    ASSERT_EQ(openStore(store, path, OpenMode::readWrite), "");
    const ListResult listed = listMemories(store, {});
    ASSERT_EQ(listed.memories.size(), 1u);
    EXPECT_EQ(listed.memories[0].memory.scope, MemoryScope::shared);
    EXPECT_EQ(findMember(store, memberKeyHash("tmk_ann")).defaultScope, MemoryScope::private_);
  }
  Store store;
  ASSERT_EQ(openStore(store, path, OpenMode::readWrite), "");
  Memory own = memory("Deploy steps for the shop", "plan", "shop");
  own.author = "ann";
  own.scope = MemoryScope::private_;
  const InsertResult r = rememberMemory(store, own);
  EXPECT_FALSE(r.duplicate);
  EXPECT_EQ(r.id, 2);
  OtherConnection check(path);
  EXPECT_EQ(check.text("PRAGMA user_version"), std::to_string(sqlite::kSchemaVersion));
  EXPECT_EQ(check.text("SELECT count(*) FROM sqlite_master WHERE name = 'memories_private'"), "1");
  EXPECT_EQ(check.text("PRAGMA integrity_check"), "ok");
}

TEST(StoreFile, ListsWhileTheWriterRuns) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/memories.db";
  Store writer;
  ASSERT_EQ(openStore(writer, path, OpenMode::readWrite), "");
  ASSERT_EQ(rememberMemory(writer, memory("one", "plan", "shop")).error.message, "");
  Store reader;
  ASSERT_EQ(openStore(reader, path, OpenMode::readOnly), "");
  ASSERT_EQ(rememberMemory(writer, memory("two", "plan", "shop")).error.message, "");
  EXPECT_EQ(contents(listMemories(reader, {})), (std::vector<std::string>{"two", "one"}));
  EXPECT_EQ(hitIds(searchMemories(reader, {"two", {}, {}, {}, 10})), std::vector<std::int64_t>{2});
  EXPECT_EQ(rememberMemory(reader, memory("three", "plan", "shop")).error.message, "store is open read-only");
  EXPECT_EQ(forgetMemory(reader, 1).error.message, "store is open read-only");
}

TEST(CurrentTimestamp, IsUtcWithMilliseconds) {
  // In this pattern d stands for a digit and every other character for itself, which gives 24
  // characters, as in 2025-03-01T09:30:00.000Z. A fixed width is what lets such stamps sort by
  // time as plain text.
  const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
  const std::string stamp = currentTimestamp();
  // Stops the test on a different length, since the loop uses one index for both strings.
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
