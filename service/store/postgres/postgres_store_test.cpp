// Tests of what only the PostgreSQL store has: several stores (as several service processes
// would) on one database, its password, a lost or busy server. On a throw-away cluster.
#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "service/store/postgres/postgres_internal.h"
#include "service/store/stats.h"
#include "service/store/store.h"
#include "service/store/vectors.h"
#include "tests/support/pgbouncer.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/run_binary.h"

namespace service {
namespace {

Memory memory(std::string content, std::vector<std::string> tags = {"source:memory"}) {
  Memory m;
  m.server = "dunmere-agent";
  m.type = "plan";
  m.content = std::move(content);
  m.tags = std::move(tags);
  m.project = "shop";
  m.confidence = 0.8;
  return m;
}

testsupport::PostgresCluster* sharedCluster() {
  testsupport::PostgresCluster& cluster = testsupport::sharedPostgresCluster();
  return cluster.ok() ? &cluster : nullptr;
}

StoreSettings withPassword(const testsupport::PostgresCluster& cluster) {
  StoreSettings settings;
  settings.password = cluster.password();
  return settings;
}

// rememberMemoryThen, its answer waited for.
InsertResult rememberLater(Store& store, const Memory& m) {
  std::promise<InsertResult> answer;
  rememberMemoryThen(store, m, [&](InsertResult r) { answer.set_value(std::move(r)); });
  return answer.get_future().get();
}

std::vector<std::string> contentsOf(const ListResult& listed) {
  std::vector<std::string> out;
  for (const auto& row : listed.memories) out.push_back(row.memory.content);
  return out;
}

#define REQUIRE_CLUSTER(cluster) \
  if ((cluster) == nullptr) GTEST_SKIP() << "no PostgreSQL cluster: " << testsupport::sharedPostgresCluster().error()

TEST(PostgresStore, ServicesStartingAtOnceOnAnEmptyDatabaseCreateTheSchemaOnce) {
  auto* cluster = sharedCluster();
  REQUIRE_CLUSTER(cluster);
  const std::string uri = cluster->createDatabase();
  constexpr int kServices = 4;
  Store stores[kServices];
  std::string errors[kServices];
  std::vector<std::thread> threads;
  for (int i = 0; i < kServices; ++i) {
    threads.emplace_back(
        [&, i] { errors[i] = openStore(stores[i], uri, OpenMode::readWrite, withPassword(*cluster)); });
  }
  for (auto& t : threads) t.join();
  for (const auto& error : errors) EXPECT_EQ(error, "");
  const std::string name = uri.substr(uri.find("@/") + 2, uri.find('?') - uri.find("@/") - 2);
  EXPECT_EQ(cluster->query(name, "SELECT version FROM tolv_schema"), std::to_string(postgres::kSchemaVersion));
  EXPECT_EQ(cluster->query(name, "SELECT count(*) FROM tolv_schema"), "1");
  // Opened again, nothing changes; read-only opening needs no lock.
  Store reader;
  EXPECT_EQ(openStore(reader, uri, OpenMode::readOnly, withPassword(*cluster)), "");
  EXPECT_NE(rememberMemory(reader, memory("no")).error.message, "");
}

TEST(PostgresStore, AnOlderSchemaIsUpgradedInPlace) {
  auto* cluster = sharedCluster();
  REQUIRE_CLUSTER(cluster);
  const std::string uri = cluster->createDatabase();
  const std::string name = uri.substr(uri.find("@/") + 2, uri.find('?') - uri.find("@/") - 2);
  {
    Store store;
    ASSERT_EQ(openStore(store, uri, OpenMode::readWrite, withPassword(*cluster)), "");
    ASSERT_EQ(rememberMemory(store, memory("stored before members by the JwtSecurityTokenHandler")).error.message, "");
  }
  // Back to version 1: no authors, no members, identifiers indexed whole only, no updated or
  // retired times, revisions or mirrored files, no sessions, no vectors, no kept groups.
  ASSERT_EQ(cluster->query(name,
                           "DROP TABLE page_sessions, mcp_sessions;"
                           " DROP TABLE memory_vectors; DROP FUNCTION tolv_memory_vectors_change() CASCADE;"
                           " DROP TABLE tidy_kept_memories, tidy_keeps;"
                           " DROP TABLE mirrored_sections, mirrored_files, memory_revisions;"
                           " ALTER TABLE memories DROP COLUMN updated_at, DROP COLUMN retired_at;"
                           " CREATE UNIQUE INDEX memories_identity ON memories (identity);"
                           " ALTER TABLE memories DROP COLUMN scope;"
                           " ALTER TABLE memories DROP COLUMN author; DROP TABLE members;"
                           " ALTER TABLE memories DROP COLUMN search; DROP INDEX memories_by_project_name;"
                           " ALTER TABLE memories ADD COLUMN search tsvector"
                           "  GENERATED ALWAYS AS (to_tsvector('tolv_english', content)) STORED;"
                           " CREATE INDEX memories_search ON memories USING gin (search);"
                           " UPDATE tolv_schema SET version = 1"),
            "");
  Store reader;
  EXPECT_NE(openStore(reader, uri, OpenMode::readOnly, withPassword(*cluster))
                .find("start tolv-memory-service on it once"),
            std::string::npos);
  Store store;
  ASSERT_EQ(openStore(store, uri, OpenMode::readWrite, withPassword(*cluster)), "");
  EXPECT_EQ(cluster->query(name, "SELECT version FROM tolv_schema"), std::to_string(postgres::kSchemaVersion));
  const ListResult listed = listMemories(store, {});
  ASSERT_EQ(listed.memories.size(), 1u);
  EXPECT_EQ(listed.memories[0].memory.author, "owner") << "older memories are the owner's";
  EXPECT_EQ(listed.memories[0].memory.scope, MemoryScope::shared) << "and seen by everyone";
  EXPECT_EQ(listed.memories[0].updatedAt, listed.memories[0].storedAt) << "updated when first stored";
  EXPECT_EQ(searchMemories(store, {"security token", {}, {}, {}, 10}).hits.size(), 1u) << "indexed anew";
  EXPECT_TRUE(addMember(store, "ada", memberKeyHash("tmk_x")).done);
  // A database of the version before the vectors (6, the sessions) gains their table and the
  // steps after it, and its memories stay.
  closeStore(store);
  ASSERT_EQ(cluster->query(name,
                           "DROP TABLE memory_vectors; DROP FUNCTION tolv_memory_vectors_change() CASCADE;"
                           " UPDATE tolv_schema SET version = 6"),
            "");
  ASSERT_EQ(openStore(store, uri, OpenMode::readWrite, withPassword(*cluster)), "");
  EXPECT_EQ(cluster->query(name, "SELECT version FROM tolv_schema"), std::to_string(postgres::kSchemaVersion));
  EXPECT_EQ(cluster->query(name, "SELECT to_regclass('memory_vectors') IS NOT NULL"), "t");
  EXPECT_EQ(searchMemories(store, {"security token", {}, {}, {}, 10}).hits.size(), 1u);
  // A newer schema than this code knows is refused, untouched.
  ASSERT_EQ(cluster->query(name, "UPDATE tolv_schema SET version = " + std::to_string(postgres::kSchemaVersion + 1)), "");
  Store newer;
  EXPECT_NE(openStore(newer, uri, OpenMode::readWrite, withPassword(*cluster)).find("newer version"),
            std::string::npos);
}

// A database of the lifecycle's version (5 with the scripts' step, before the sessions) gets the sessions' tables and
// keeps its memories, revisions and retired times.
TEST(PostgresStore, ALifecycleSchemaGetsTheSessions) {
  auto* cluster = sharedCluster();
  REQUIRE_CLUSTER(cluster);
  const std::string uri = cluster->createDatabase();
  const std::string name = uri.substr(uri.find("@/") + 2, uri.find('?') - uri.find("@/") - 2);
  {
    Store store;
    ASSERT_EQ(openStore(store, uri, OpenMode::readWrite, withPassword(*cluster)), "");
    ASSERT_EQ(rememberMemory(store, memory("stored before the sessions")).error.message, "");
  }
  ASSERT_EQ(cluster->query(name, "DROP TABLE page_sessions, mcp_sessions; UPDATE tolv_schema SET version = 5"), "");
  Store store;
  ASSERT_EQ(openStore(store, uri, OpenMode::readWrite, withPassword(*cluster)), "");
  EXPECT_EQ(cluster->query(name, "SELECT version FROM tolv_schema"), std::to_string(postgres::kSchemaVersion));
  EXPECT_EQ(cluster->query(name, "SELECT count(*) FROM memories WHERE retired_at IS NULL"), "1");
  ASSERT_EQ(openPageSession(store, {sessionTokenHash("t"), "owner", "k", false, 2'000'000'000}, 1'000, 10, 10).message,
            "");
  EXPECT_TRUE(findPageSession(store, sessionTokenHash("t"), 1'000).session);
  ASSERT_EQ(openMcpSession(store, {sessionTokenHash("m"), "owner", "{}", 1'000}, 0, 10).message, "");
  EXPECT_TRUE(useMcpSession(store, sessionTokenHash("m"), "owner", 1'000, 0, 0).session);
  // The step done again over its own tables changes nothing.
  ASSERT_EQ(cluster->query(name, "UPDATE tolv_schema SET version = 5"), "");
  Store again;
  ASSERT_EQ(openStore(again, uri, OpenMode::readWrite, withPassword(*cluster)), "");
  EXPECT_EQ(cluster->query(name, "SELECT version FROM tolv_schema"), std::to_string(postgres::kSchemaVersion));
  EXPECT_TRUE(findPageSession(again, sessionTokenHash("t"), 1'000).session);
}

TEST(PostgresStore, EqualMemoriesStoredAtOnceByManyServicesAreOneRow) {
  auto* cluster = sharedCluster();
  REQUIRE_CLUSTER(cluster);
  const std::string uri = cluster->createDatabase();
  constexpr int kServices = 3;
  constexpr int kClients = 8;
  Store stores[kServices];
  for (auto& store : stores) ASSERT_EQ(openStore(store, uri, OpenMode::readWrite, withPassword(*cluster)), "");
  for (int round = 0; round < 5; ++round) {
    std::vector<InsertResult> results(kServices * kClients);
    std::vector<std::thread> threads;
    for (int s = 0; s < kServices; ++s) {
      for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, s, c] {
          results[s * kClients + c] =
              rememberMemory(stores[s], memory("Race " + std::to_string(round), {"t" + std::to_string(c % 3)}));
        });
      }
    }
    for (auto& t : threads) t.join();
    std::set<std::int64_t> ids;
    int fresh = 0;
    for (const auto& r : results) {
      EXPECT_EQ(r.error.message, "");
      ids.insert(r.id);
      if (!r.duplicate) ++fresh;
    }
    EXPECT_EQ(ids.size(), 1u) << "every call is told the one row's id";
    EXPECT_EQ(fresh, 1) << "one call stored it, the others found it";
    const GetResult got = getMemory(stores[0], *ids.begin());
    ASSERT_TRUE(got.memory);
    std::vector<std::string> tags = got.memory->memory.tags;
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(tags, (std::vector<std::string>{"t0", "t1", "t2"})) << "every caller's tags, each once";
  }
  EXPECT_EQ(listMemories(stores[1], {}).memories.size(), 5u);
}

TEST(PostgresStore, AMemoryOfABatchTheDatabaseRefusesFailsAlone) {
  auto* cluster = sharedCluster();
  REQUIRE_CLUSTER(cluster);
  Store store;
  ASSERT_EQ(openStore(store, cluster->createDatabase(), OpenMode::readWrite, withPassword(*cluster)), "");
  const std::vector<TimedMemory> batch = {
      {memory("first"), "2024-02-01T00:00:00.000Z"},
      {memory(std::string("with a NUL ") + '\0' + " inside"), ""},
      {memory("not UTF-8 \xC3("), ""},
      {memory("first", {"more"}), ""},
      {memory("last"), ""},
  };
  const std::vector<InsertResult> results = rememberMemoriesAt(store, batch);
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0].error.message, "");
  EXPECT_NE(results[1].error.message.find("NUL"), std::string::npos) << results[1].error.message;
  EXPECT_EQ(results[1].error.code, StoreCode::badInput);
  EXPECT_NE(results[2].error.message, "");
  EXPECT_EQ(results[2].error.code, StoreCode::badInput) << results[2].error.message;
  EXPECT_EQ(results[3].error.message, "");
  EXPECT_TRUE(results[3].duplicate);
  EXPECT_EQ(results[3].id, results[0].id);
  EXPECT_EQ(results[4].error.message, "");
  EXPECT_FALSE(results[4].duplicate);
  const ListResult listed = listMemories(store, {});
  ASSERT_EQ(listed.memories.size(), 2u) << "the others are committed";
  EXPECT_EQ(listed.memories[1].memory.tags, (std::vector<std::string>{"source:memory", "more"}));
  EXPECT_EQ(listed.memories[1].storedAt, "2024-02-01T00:00:00.000Z");
}

TEST(PostgresStore, ThePasswordIsNeverInAnErrorOrTheUriShown) {
  auto* cluster = sharedCluster();
  REQUIRE_CLUSTER(cluster);
  const std::string uri = cluster->createDatabase();
  // In the URI: refused before connecting, and not repeated.
  const std::string withSecret = "postgresql://tolv:Sekret-9@localhost/db";
  Store inUri;
  const std::string refused = openStore(inUri, withSecret, OpenMode::readWrite);
  EXPECT_NE(refused.find("password file"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("Sekret-9"), std::string::npos) << refused;
  // A wrong one: the server's refusal, without it.
  Store wrong;
  StoreSettings settings;
  settings.password = "Wrong-Sekret-7";
  const std::string denied = openStore(wrong, uri, OpenMode::readWrite, settings);
  EXPECT_NE(denied.find("password authentication failed"), std::string::npos) << denied;
  EXPECT_EQ(denied.find("Wrong-Sekret-7"), std::string::npos) << denied;

  static const struct {
    const char* uri;
    const char* shown;
  } kCases[] = {
      {"postgresql://ada:pw@db.example:5432/memories", "postgresql://ada:***@db.example:5432/memories"},
      {"postgres://ada@db/memories?sslmode=require", "postgres://ada@db/memories?sslmode=require"},
      {"postgresql:///memories?host=/run/pg&password=pw&user=ada",
       "postgresql:///memories?host=/run/pg&password=***&user=ada"},
      {"postgresql://ada:p%40ss@db/x", "postgresql://ada:***@db/x"},
      {"/var/lib/memories.db", "/var/lib/memories.db"},
  };
  for (const auto& c : kCases) EXPECT_EQ(displayedDatabase(c.uri), c.shown) << c.uri;
}

TEST(PostgresStore, AnUnreachableServerIsAClearError) {
  testsupport::TempDir dir;
  Store store;
  const std::string error =
      openStore(store, "postgresql://tolv@/memories?host=" + dir.path() + "&port=5432", OpenMode::readWrite);
  EXPECT_TRUE(error.starts_with("database unavailable: ")) << error;
  EXPECT_NE(error.find("cannot connect to postgresql://tolv@/memories"), std::string::npos) << error;
  EXPECT_NE(rememberMemory(store, memory("x")).error.message, "") << "nothing is open";
}

// A connection of the test's own, as another program holding a lock would have.
class OtherConnection {
 public:
  OtherConnection(const testsupport::PostgresCluster& cluster, const std::string& uri) {
    const char* keywords[] = {"dbname", "password", nullptr};
    const char* values[] = {uri.c_str(), cluster.password().c_str(), nullptr};
    conn_ = PQconnectdbParams(keywords, values, 1);
  }
  ~OtherConnection() { PQfinish(conn_); }
  OtherConnection(const OtherConnection&) = delete;
  OtherConnection& operator=(const OtherConnection&) = delete;
  bool run(const char* sql) {
    PGresult* result = PQexec(conn_, sql);
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
    PQclear(result);
    return ok;
  }
  // The first column of the first row, or "error: …".
  std::string value(const char* sql) {
    PGresult* result = PQexec(conn_, sql);
    std::string out = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0
                          ? PQgetvalue(result, 0, 0)
                          : std::string("error: ") + PQresultErrorMessage(result);
    PQclear(result);
    return out;
  }

 private:
  PGconn* conn_ = nullptr;
};

// Vectors are stored one writer at a time: while another transaction holds the writers' lock
// (as a service storing vectors does until it commits), a store's vectors wait, so that the seq
// order in which other services read them is the order their transactions committed.
TEST(PostgresStore, VectorWritersTakeTurnsSoReadersSeeThemInCommitOrder) {
  auto* cluster = sharedCluster();
  REQUIRE_CLUSTER(cluster);
  const std::string uri = cluster->createDatabase();
  Store store;
  ASSERT_EQ(openStore(store, uri, OpenMode::readWrite, withPassword(*cluster)), "");
  ASSERT_EQ(rememberMemory(store, memory("a memory to embed")).error.message, "");
  std::vector<PendingText> pending;
  ASSERT_EQ(pendingVectors(store, "m", 0, 10, pending).message, "");
  ASSERT_EQ(pending.size(), 1u);

  OtherConnection writer(*cluster, uri);
  ASSERT_TRUE(writer.run("BEGIN"));
  ASSERT_EQ(writer.value(("SELECT pg_advisory_xact_lock(" + std::to_string(postgres::kVectorWriteLock) +
                          ")::text || 'locked'").c_str()),
            "locked");
  std::promise<StoreError> stored;
  std::thread storing([&] {
    storeVectorsThen(store, "m", {MemoryVector{pending[0].id, pending[0].version, {1.0F, 0.0F}}},
                     [&](StoreError e) { stored.set_value(std::move(e)); });
  });
  std::future<StoreError> outcome = stored.get_future();
  EXPECT_EQ(outcome.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "stored while another writer held the lock";
  ASSERT_TRUE(writer.run("COMMIT"));
  EXPECT_EQ(outcome.get().message, "");
  storing.join();
  std::vector<MemoryVector> read;
  std::int64_t mark = 0;
  ASSERT_EQ(readVectors(store, "m", 0, 10, read, mark).message, "");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].id, pending[0].id);
}

TEST(PostgresStore, ALockHeldElsewhereFailsACallAfterTheStatementTimeout) {
  auto* cluster = sharedCluster();
  REQUIRE_CLUSTER(cluster);
  const std::string uri = cluster->createDatabase();
  Store store;
  StoreSettings settings = withPassword(*cluster);
  settings.statementTimeoutMs = 300;
  ASSERT_EQ(openStore(store, uri, OpenMode::readWrite, settings), "");
  ASSERT_EQ(rememberMemory(store, memory("before")).error.message, "");
  OtherConnection other(*cluster, uri);
  ASSERT_TRUE(other.run("BEGIN"));
  ASSERT_TRUE(other.run("LOCK TABLE memories IN ACCESS EXCLUSIVE MODE"));
  const InsertResult blocked = rememberMemory(store, memory("while locked"));
  EXPECT_EQ(blocked.error.code, StoreCode::unavailable) << blocked.error.message;
  EXPECT_NE(blocked.error.message.find("did not answer within 300 ms"), std::string::npos) << blocked.error.message;
  EXPECT_EQ(blocked.id, 0);
  ASSERT_TRUE(other.run("COMMIT"));
  EXPECT_EQ(rememberMemory(store, memory("after")).error.message, "");
  EXPECT_EQ(listMemories(store, {}).memories.size(), 2u);
}

// Through pgbouncer in transaction mode, whose two server connections take the transactions of
// every client in turn: the statement timeout holds on a server connection the store's
// connection never set anything on, and nothing the store sets stays behind for the next client
// of the same server connection (the database's own settings are what they see).
TEST(PgbouncerStore, TheStatementTimeoutHoldsOnEveryServerConnectionAndNoSettingLeaks) {
  auto* cluster = sharedCluster();
  REQUIRE_CLUSTER(cluster);
  const std::string name = cluster->newDatabase();
  ASSERT_NE(name, "");
  // A setting the store asks otherwise for its own transactions, to see whether it leaks.
  ASSERT_EQ(cluster->query("postgres", "ALTER DATABASE " + name + " SET synchronous_commit = off"), "");
  testsupport::PgBouncer bouncer(*cluster, {.poolSize = 2});
  if (!bouncer.ok()) GTEST_SKIP() << "no pgbouncer: " << bouncer.error();
  const std::string uri = bouncer.uri(name);
  Store store;
  StoreSettings settings = withPassword(*cluster);
  settings.statementTimeoutMs = 300;
  ASSERT_EQ(openStore(store, uri, OpenMode::readWrite, settings), "");
  ASSERT_EQ(rememberMemory(store, memory("before the lock")).error.message, "");

  const std::function<StoreError()> calls[] = {
      [&] { return rememberMemory(store, memory("while locked")).error; },
      [&] { return listMemories(store, {}).error; },
      [&] { return searchMemories(store, {"lock", {}, {}, {}, 10}).error; },
  };
  for (const auto& call : calls) {
    // Another client of the pooler holds the server connection the store's first statements
    // ran on, so the call runs on the other one; a connection of its own holds the lock.
    OtherConnection pinned(*cluster, uri);
    ASSERT_TRUE(pinned.run("BEGIN"));
    ASSERT_EQ(pinned.value("SELECT 1"), "1");
    OtherConnection locker(*cluster, cluster->uri(name));
    ASSERT_TRUE(locker.run("BEGIN"));
    ASSERT_TRUE(locker.run("LOCK TABLE memories IN ACCESS EXCLUSIVE MODE"));
    std::future<StoreError> answered = std::async(std::launch::async, call);
    // A generous deadline that proves the call is not waiting for the lock; the lock is let go
    // after it either way, so that a call that waits ends the test.
    const bool inTime = answered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    ASSERT_TRUE(locker.run("COMMIT"));
    const StoreError error = answered.get();
    EXPECT_TRUE(inTime) << "the call waited for the lock past its statement timeout";
    EXPECT_EQ(error.code, StoreCode::unavailable) << error.message;
    EXPECT_NE(error.message.find("did not answer within 300 ms"), std::string::npos) << error.message;
    ASSERT_TRUE(pinned.run("COMMIT"));
  }
  ASSERT_EQ(rememberMemory(store, memory("after the lock")).error.message, "");
  EXPECT_EQ(listMemories(store, {}).memories.size(), 2u);

  // Two clients in a transaction each hold both server connections: each sees the database's
  // settings, none of the store's.
  OtherConnection first(*cluster, uri);
  OtherConnection second(*cluster, uri);
  for (OtherConnection* client : {&first, &second}) {
    ASSERT_TRUE(client->run("BEGIN"));
    ASSERT_EQ(client->value("SELECT 1"), "1");
  }
  EXPECT_NE(first.value("SELECT pg_backend_pid()"), second.value("SELECT pg_backend_pid()"));
  for (OtherConnection* client : {&first, &second}) {
    EXPECT_EQ(client->value("SHOW statement_timeout"), "0");
    EXPECT_EQ(client->value("SHOW synchronous_commit"), "off");
    ASSERT_TRUE(client->run("COMMIT"));
  }
}

// A primary with a hot standby of its own (pg_basebackup of a fresh cluster), one database on
// both, its schema already replayed.
class PostgresReplica : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cluster_.ok()) GTEST_SKIP() << "no PostgreSQL cluster: " << cluster_.error();
    name_ = cluster_.newDatabase();
    ASSERT_NE(name_, "");
    {
      Store schema;
      ASSERT_EQ(openStore(schema, cluster_.uri(name_), OpenMode::readWrite, withPassword(cluster_)), "");
    }
    standby_ = std::make_unique<testsupport::PostgresStandby>(cluster_);
    if (!standby_->ok()) GTEST_SKIP() << "no standby: " << standby_->error();
    ASSERT_TRUE(standby_->catchUp(name_));
  }

  // Settings that read from the standby, its notices collected.
  StoreSettings withReplica() {
    StoreSettings settings = withPassword(cluster_);
    settings.readReplicas = {standby_->uri(name_)};
    settings.notice = [this](const std::string& line) {
      std::lock_guard lock(noticeMutex_);
      notices_.push_back(line);
      noticed_.notify_all();
    };
    return settings;
  }
  // Waits (60 s at most) for a notice holding `text`.
  bool noticed(const std::string& text) {
    std::unique_lock lock(noticeMutex_);
    return noticed_.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::any_of(notices_.begin(), notices_.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
    });
  }
  std::vector<std::string> notices() {
    std::lock_guard lock(noticeMutex_);
    return notices_;
  }

  testsupport::PostgresCluster cluster_;
  std::string name_;
  std::unique_ptr<testsupport::PostgresStandby> standby_;
  std::mutex noticeMutex_;
  std::condition_variable noticed_;
  std::vector<std::string> notices_;
};

bool lists(const ListResult& listed, const std::string& content) {
  return std::any_of(listed.memories.begin(), listed.memories.end(),
                     [&](const StoredMemory& row) { return row.memory.content == content; });
}

// While the standby's replay is paused, a memory another process stores is not in this store's
// listings, searches or counts: they come from the standby. What this store stores itself is
// read back at once, every time, from the primary, until the standby has replayed it.
TEST_F(PostgresReplica, ReadsComeFromTheReplicaAndTheWritersOwnChangesAreReadAtOnce) {
  Store store;
  ASSERT_EQ(openStore(store, cluster_.uri(name_), OpenMode::readWrite, withReplica()), "");
  Store other;  // another service process on the primary alone
  ASSERT_EQ(openStore(other, cluster_.uri(name_), OpenMode::readWrite, withPassword(cluster_)), "");
  ASSERT_EQ(rememberMemory(store, memory("stored before the pause")).error.message, "");
  ASSERT_TRUE(standby_->catchUp(name_));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(standby_->pauseReplay(name_));
    const std::string theirs = "zebrafish note number " + std::to_string(round) + " of another process";
    const InsertResult stored = rememberMemory(other, memory(theirs));
    ASSERT_EQ(stored.error.message, "");
    EXPECT_FALSE(lists(listMemories(store, {}), theirs)) << "listed from the paused standby";
    EXPECT_EQ(searchMemories(store, {"zebrafish", {}, {}, {}, 10}).hits.size(), static_cast<std::size_t>(round))
        << "searched on the standby";
    EXPECT_EQ(getMemory(store, stored.id).error.code, StoreCode::notFound) << "read from the standby";
    const StoreCounts before = countMemories(store, std::nullopt, 10);
    ASSERT_EQ(before.error.message, "");
    EXPECT_EQ(listMemories(other, {}).memories.size(), static_cast<std::size_t>(before.total + 1));

    // The writer's own changes, read back at once.
    for (int i = 0; i < 30; ++i) {
      const std::string mine = "own note " + std::to_string(round) + "-" + std::to_string(i) + " about quokkas";
      const InsertResult own = rememberMemory(store, memory(mine));
      ASSERT_EQ(own.error.message, "");
      EXPECT_TRUE(lists(listMemories(store, {}), mine)) << mine;
      const GetResult got = getMemory(store, own.id);
      ASSERT_TRUE(got.memory) << got.error.message;
      EXPECT_EQ(got.memory->memory.content, mine);
      MemoryChange change;
      change.tags = std::vector<std::string>{"changed"};
      ASSERT_EQ(updateMemory(store, own.id, change).error.message, "");
      ListFilter changedOnes;
      changedOnes.tags = {"changed"};
      const ListResult tagged = listMemories(store, changedOnes);
      EXPECT_TRUE(lists(tagged, mine)) << "a change read back at once: " << mine;
      EXPECT_EQ(countMemories(store, std::nullopt, 10).total, before.total + 2) << "counted at once";
      ASSERT_EQ(forgetMemory(store, own.id).error.message, "");
      EXPECT_FALSE(lists(listMemories(store, {}), mine)) << "forgotten at once: " << mine;
      // Through the write loop as well.
      const InsertResult later = rememberLater(store, memory(mine + ", answered later"));
      ASSERT_EQ(later.error.message, "");
      EXPECT_TRUE(lists(listMemories(store, {}), mine + ", answered later")) << mine;
      ASSERT_EQ(forgetMemory(store, later.id).error.message, "");
    }
    EXPECT_EQ(searchMemories(store, {"zebrafish", {}, {}, {}, 10}).hits.size(), static_cast<std::size_t>(round + 1))
        << "after its own writes the primary answers, with the other's memory";
    ASSERT_TRUE(standby_->resumeReplay(name_));
    ASSERT_TRUE(standby_->catchUp(name_));
  }
  // The standby served this store over connections of its own.
  EXPECT_NE(standby_->query(name_,
                            "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'tolv-memory-service'"),
            "0");
  EXPECT_TRUE(notices().empty()) << notices().front();
}

// Readers go on without a failure while the standby is stopped (fast, then immediate): their
// reads go to the primary, the standby is left out with a notice, and taken back once it
// answers again.
TEST_F(PostgresReplica, AStoppedReplicaFailsNoReadAndIsTakenBackOnceItAnswers) {
  Store store;
  StoreSettings settings = withReplica();
  settings.connections = 4;
  ASSERT_EQ(openStore(store, cluster_.uri(name_), OpenMode::readWrite, settings), "");
  for (int i = 0; i < 20; ++i) ASSERT_EQ(rememberMemory(store, memory("kept note " + std::to_string(i))).error.message, "");
  ASSERT_TRUE(standby_->catchUp(name_));

  constexpr int kReaders = 4;
  ListFilter five;
  five.limit = 5;
  std::mutex mutex;
  std::condition_variable progressed;
  long reads = 0;
  std::vector<std::string> failures;
  bool stop = false;
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      for (int i = 0;; ++i) {
        {
          std::lock_guard lock(mutex);
          if (stop) return;
        }
        const StoreError error = (i + r) % 2 == 0 ? listMemories(store, five).error
                                                  : searchMemories(store, {"kept note", {}, {}, {}, 5}).error;
        std::lock_guard lock(mutex);
        ++reads;
        if (!error.empty()) failures.push_back(error.message);
        progressed.notify_all();
      }
    });
  }
  const auto readMore = [&](long more) {
    std::unique_lock lock(mutex);
    const long target = reads + more;
    return progressed.wait_for(lock, std::chrono::seconds(60), [&] { return reads >= target; });
  };
  for (const char* mode : {"fast", "immediate"}) {
    SCOPED_TRACE(mode);
    EXPECT_TRUE(readMore(100));
    ASSERT_EQ(standby_->stop(mode), "");
    EXPECT_TRUE(readMore(200));
    EXPECT_TRUE(noticed("left out")) << "no notice of the replica left out";
    ASSERT_EQ(standby_->start(), "");
    EXPECT_TRUE(noticed("answers again and serves reads")) << "the replica was not taken back";
    EXPECT_TRUE(readMore(100));
    {
      std::lock_guard lock(noticeMutex_);
      notices_.clear();
    }
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  for (auto& t : readers) t.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " reads failed, the first: " << failures.front();
  // Taken back: it serves reads again.
  EXPECT_NE(standby_->query(name_,
                            "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'tolv-memory-service'"),
            "0");
}

// A standby named as the primary is refused with what to do; a replica that cannot be reached at
// start is left out with a notice, and the primary serves every read.
TEST_F(PostgresReplica, AStandbyIsNoPrimaryAndAnUnreachableReplicaIsLeftOut) {
  Store onStandby;
  const std::string refused = openStore(onStandby, standby_->uri(name_), OpenMode::readWrite, withPassword(cluster_));
  EXPECT_NE(refused.find("it is a standby, which takes no writes; give its primary as --db"), std::string::npos)
      << refused;
  Store reader;
  EXPECT_EQ(openStore(reader, standby_->uri(name_), OpenMode::readOnly, withPassword(cluster_)), "")
      << "read-only, a standby will do";

  testsupport::TempDir nowhere;
  StoreSettings settings = withReplica();
  settings.readReplicas = {"postgresql://tolv@/" + name_ + "?host=" + nowhere.path() + "&port=5432"};
  Store store;
  ASSERT_EQ(openStore(store, cluster_.uri(name_), OpenMode::readWrite, settings), "");
  EXPECT_TRUE(noticed("read replica postgresql://tolv@/" + name_));
  EXPECT_TRUE(noticed("left out (database unavailable: cannot connect"));
  ASSERT_EQ(rememberMemory(store, memory("served by the primary")).error.message, "");
  EXPECT_TRUE(lists(listMemories(store, {}), "served by the primary"));

  settings.readReplicas = {"postgresql://tolv:secret-pw@/" + name_};
  Store withSecret;
  const std::string error = openStore(withSecret, cluster_.uri(name_), OpenMode::readWrite, settings);
  EXPECT_NE(error.find("the read replica URI postgresql://tolv:***@/"), std::string::npos) << error;
  EXPECT_EQ(error.find("secret-pw"), std::string::npos) << error;
}

// The form that does not wait (rememberMemoryThen, sent by the store's write loop) returns while
// another program holds the table: its answer comes once the lock goes, and a statement that
// waits past the timeout is answered as unavailable, as the waiting form's would be.
TEST(PostgresStore, ACallThatDoesNotWaitReturnsWhileTheDatabaseHoldsIt) {
  auto* cluster = sharedCluster();
  REQUIRE_CLUSTER(cluster);
  const std::string uri = cluster->createDatabase();
  for (const int timeoutMs : {60000, 300}) {
    SCOPED_TRACE(timeoutMs);
    Store store;
    StoreSettings settings = withPassword(*cluster);
    settings.statementTimeoutMs = timeoutMs;
    ASSERT_EQ(openStore(store, uri, OpenMode::readWrite, settings), "");
    EXPECT_TRUE(storeQueuesWrites(store));
    OtherConnection other(*cluster, uri);
    ASSERT_TRUE(other.run("BEGIN"));
    ASSERT_TRUE(other.run("LOCK TABLE memories IN ACCESS EXCLUSIVE MODE"));
    std::promise<InsertResult> answer;
    rememberMemoryThen(store, memory("while locked " + std::to_string(timeoutMs)),
                       [&](InsertResult r) { answer.set_value(std::move(r)); });
    std::future<InsertResult> later = answer.get_future();
    if (timeoutMs == 60000) {
      // Returned with the table still locked: nothing can have been answered yet.
      EXPECT_EQ(later.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
      EXPECT_EQ(unansweredWrites(store), 1u);
      ASSERT_TRUE(other.run("COMMIT"));
      const InsertResult stored = later.get();
      EXPECT_EQ(stored.error.message, "");
      EXPECT_GT(stored.id, 0);
    } else {
      const InsertResult blocked = later.get();
      EXPECT_EQ(blocked.error.code, StoreCode::unavailable) << blocked.error.message;
      EXPECT_NE(blocked.error.message.find("did not answer within 300 ms"), std::string::npos)
          << blocked.error.message;
      ASSERT_TRUE(other.run("COMMIT"));
    }
    EXPECT_EQ(unansweredWrites(store), 0u);
  }
  Store store;
  ASSERT_EQ(openStore(store, uri, OpenMode::readWrite, withPassword(*cluster)), "");
  EXPECT_EQ(contentsOf(listMemories(store, {})), (std::vector<std::string>{"while locked 60000"}));
}

// The server stopped (fast, then immediate) and started again, first between calls and then
// under eight writers: calls fail with the unavailable error while it is down, the store
// reconnects by itself, and every memory a call was told is stored is there, once.
TEST(PostgresRestart, CallsFailClearlyTheStoreReconnectsAndNothingAnsweredIsLost) {
  testsupport::PostgresCluster cluster;
  if (!cluster.ok()) GTEST_SKIP() << "no PostgreSQL cluster: " << cluster.error();
  const std::string uri = cluster.createDatabase();
  Store store;
  StoreSettings settings = withPassword(cluster);
  settings.connections = 8;
  ASSERT_EQ(openStore(store, uri, OpenMode::readWrite, settings), "");

  for (const char* mode : {"fast", "immediate"}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(rememberMemory(store, memory(std::string("before ") + mode)).error.message, "");
    ASSERT_EQ(cluster.stop(mode), "");
    const InsertResult down = rememberMemory(store, memory(std::string("while down ") + mode));
    EXPECT_EQ(down.error.code, StoreCode::unavailable) << down.error.message;
    const InsertResult downLater = rememberLater(store, memory(std::string("while down, later ") + mode));
    EXPECT_EQ(downLater.error.code, StoreCode::unavailable) << downLater.error.message;
    const ListResult listedDown = listMemories(store, {});
    EXPECT_EQ(listedDown.error.code, StoreCode::unavailable) << listedDown.error.message;
    ASSERT_EQ(cluster.start(), "");
    EXPECT_EQ(rememberMemory(store, memory(std::string("after ") + mode)).error.message, "");
    EXPECT_EQ(rememberLater(store, memory(std::string("after, later ") + mode)).error.message, "");
  }

  // Under load.
  constexpr int kWriters = 8;
  std::mutex mutex;
  std::condition_variable progressed;
  std::map<std::string, std::int64_t> acknowledged;  // content -> id
  int failures = 0;
  bool stop = false;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0;; ++i) {
        {
          std::lock_guard lock(mutex);
          if (stop) return;
        }
        const std::string content = "load " + std::to_string(w) + "/" + std::to_string(i);
        // Half the writers through the write loop.
        const InsertResult r =
            w % 2 == 0 ? rememberMemory(store, memory(content)) : rememberLater(store, memory(content));
        std::lock_guard lock(mutex);
        if (r.error.empty()) {
          acknowledged[content] = r.id;
        } else {
          EXPECT_EQ(r.error.code, StoreCode::unavailable) << r.error.message;
          ++failures;
        }
        progressed.notify_all();
      }
    });
  }
  const auto waitForMore = [&](std::size_t more) {
    std::unique_lock lock(mutex);
    const std::size_t target = acknowledged.size() + more;
    progressed.wait(lock, [&] { return acknowledged.size() >= target; });
  };
  for (const char* mode : {"immediate", "fast", "immediate"}) {
    waitForMore(200);
    EXPECT_EQ(cluster.stop(mode), "");
    EXPECT_EQ(cluster.start(), "");
  }
  waitForMore(200);
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  for (auto& t : writers) t.join();

  ListFilter all;
  all.limit = 1000000;
  const ListResult listed = listMemories(store, all);
  ASSERT_EQ(listed.error.message, "");
  std::map<std::string, int> stored;
  for (const auto& row : listed.memories) ++stored[row.memory.content];
  for (const auto& [content, id] : acknowledged) {
    EXPECT_EQ(stored[content], 1) << content << " was answered as stored (id " << id << ")";
  }
  for (const auto& [content, count] : stored) EXPECT_EQ(count, 1) << content;
  RecordProperty("acknowledged", static_cast<int>(acknowledged.size()));
  RecordProperty("failed", failures);
}

}  // namespace
}  // namespace service
