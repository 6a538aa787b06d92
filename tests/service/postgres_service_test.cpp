// tolv-memory-service on PostgreSQL, from outside: several processes on one database, member
// keys across them, the database stopped and killed under writing clients, the service killed,
// an unreachable database at start, read replicas, the man page's steps for a team. On
// throw-away clusters (and standbys) the tests start themselves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "service/store/store.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/raw_client.h"
#include "tests/support/run_binary.h"

namespace {

constexpr const char* kBinary = TOLV_MEMORY_SERVICE_BINARY;
constexpr const char* kKey = "k3y-postgres-test-5d21-0f3a9c2e7b5d4a1f8e6c3b";

std::string rememberBody(const std::string& content) {
  return nlohmann::json{{"server", "team-agent"},
                        {"tool", "tolv_remember"},
                        {"arguments",
                         {{"content", content},
                          {"type", "convention"},
                          {"tags", {"source:team"}},
                          {"confidence", 0.7}}}}
      .dump();
}

testsupport::RawAnswer remember(int port, const std::string& content, const std::string& key = kKey) {
  return testsupport::exchange(port, "POST", "/api/v1/mcp/tools/call",
                               {"Authorization: Bearer " + key, "Content-Type: application/json"},
                               rememberBody(content));
}

testsupport::RawAnswer listMemories(int port, const std::string& query, const std::string& key = kKey) {
  return testsupport::exchange(port, "GET", "/api/v1/mcp/memories?" + query, {"Authorization: Bearer " + key});
}

std::int64_t idOf(const testsupport::RawAnswer& answer) {
  const auto body = nlohmann::json::parse(answer.body, nullptr, false);
  return body.is_object() && body.contains("id") ? body["id"].get<std::int64_t>() : 0;
}

// One service process on the database `uri` of `cluster`.
std::unique_ptr<testsupport::Child> startService(const testsupport::PostgresCluster& cluster, const std::string& uri) {
  testsupport::RunOptions options;
  options.env = {std::string("TOLV_MEMORY_SERVICE_KEY=") + kKey};
  return std::make_unique<testsupport::Child>(kBinary,
                                              std::vector<std::string>{"--listen", "127.0.0.1:0", "--db", uri,
                                                                       "--db-password-file", cluster.passwordFile(),
                                                                       "--workers", "16", "--db-connections", "8"},
                                              options);
}

// Every memory of the database, content -> ids.
std::map<std::string, std::vector<std::int64_t>> storedContents(const testsupport::PostgresCluster& cluster,
                                                                const std::string& uri) {
  service::Store store;
  service::StoreSettings settings;
  settings.password = cluster.password();
  std::map<std::string, std::vector<std::int64_t>> out;
  EXPECT_EQ(service::openStore(store, uri, service::OpenMode::readOnly, settings), "");
  service::ListFilter all;
  all.limit = 10000000;
  const service::ListResult listed = service::listMemories(store, all);
  EXPECT_EQ(listed.error.message, "");
  for (const auto& row : listed.memories) out[row.memory.content].push_back(row.id);
  return out;
}

#define SKIP_WITHOUT(cluster) \
  if (!(cluster).ok()) GTEST_SKIP() << "no PostgreSQL cluster: " << (cluster).error()

TEST(ServicesOnPostgres, ThreeProcessesSixteenClientsEachStoreEveryAnsweredMemoryOnce) {
  testsupport::PostgresCluster& cluster = testsupport::sharedPostgresCluster();
  SKIP_WITHOUT(cluster);
  const std::string uri = cluster.createDatabase();
  constexpr int kProcesses = 3;
  constexpr int kClients = 16;
  constexpr int kCalls = 30;
  std::vector<std::unique_ptr<testsupport::Child>> services;
  std::vector<int> ports;
  for (int i = 0; i < kProcesses; ++i) {
    services.push_back(startService(cluster, uri));
    ports.push_back(testsupport::listeningPort(services.back()->readLine()));
    ASSERT_NE(ports.back(), 0) << services.back()->errors();
  }
  std::mutex mutex;
  std::map<std::string, std::set<std::int64_t>> answered;  // content -> ids it was answered with
  int failures = 0;
  std::vector<std::thread> clients;
  for (int p = 0; p < kProcesses; ++p) {
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, p, c] {
        for (int i = 0; i < kCalls; ++i) {
          // Every third call stores a memory that clients of every process store too.
          const std::string content =
              i % 3 == 0 ? "shared " + std::to_string(i)
                         : "p" + std::to_string(p) + " c" + std::to_string(c) + " n" + std::to_string(i);
          const testsupport::RawAnswer answer = remember(ports[static_cast<std::size_t>(p)], content);
          const testsupport::RawAnswer found =
              listMemories(ports[static_cast<std::size_t>((p + 1) % kProcesses)], "q=shared&limit=5");
          std::lock_guard lock(mutex);
          if (answer.status == 200 && found.status == 200) {
            answered[content].insert(idOf(answer));
          } else {
            ++failures;
          }
        }
      });
    }
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures, 0);
  const auto stored = storedContents(cluster, uri);
  EXPECT_EQ(stored.size(), answered.size());
  for (const auto& [content, ids] : answered) {
    ASSERT_EQ(ids.size(), 1u) << content << ": every call is told the one row's id";
    ASSERT_EQ(stored.count(content), 1u) << content;
    EXPECT_EQ(stored.at(content), std::vector<std::int64_t>{*ids.begin()}) << content << " is stored once";
  }
}

TEST(ServicesOnPostgres, AMembersKeyWorksOnEveryProcessUntilRemoved) {
  testsupport::PostgresCluster& cluster = testsupport::sharedPostgresCluster();
  SKIP_WITHOUT(cluster);
  const std::string uri = cluster.createDatabase();
  std::vector<std::unique_ptr<testsupport::Child>> services;
  std::vector<int> ports;
  for (int i = 0; i < 3; ++i) {
    services.push_back(startService(cluster, uri));
    ports.push_back(testsupport::listeningPort(services.back()->readLine()));
    ASSERT_NE(ports.back(), 0) << services.back()->errors();
  }
  const std::vector<std::string> dbArgs{"--db", uri, "--db-password-file", cluster.passwordFile()};
  const auto members = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "members");
    args.insert(args.end(), dbArgs.begin(), dbArgs.end());
    testsupport::RunOptions options;
    options.env = {"PATH=/usr/bin:/bin"};
    return testsupport::runBinary(kBinary, args, options);
  };
  const testsupport::RunResult added = members({"add", "ada"});
  ASSERT_EQ(added.exitStatus, 0) << added.err;
  const std::string key = added.out.substr(0, added.out.find('\n'));
  ASSERT_TRUE(key.starts_with("tmk_"));
  EXPECT_EQ(members({"list"}).out.find("ada\t"), 0u);

  for (std::size_t i = 0; i < ports.size(); ++i) {
    SCOPED_TRACE(i);
    const testsupport::RawAnswer stored = remember(ports[i], "Ada's rule " + std::to_string(i), key);
    ASSERT_EQ(stored.status, 200) << stored.body;
    const testsupport::RawAnswer mine = listMemories(ports[(i + 1) % ports.size()], "author=ada", key);
    ASSERT_EQ(mine.status, 200);
    const auto body = nlohmann::json::parse(mine.body);
    EXPECT_EQ(body["count"], i + 1);
    for (const auto& item : body["memories"]) EXPECT_EQ(item["author"], "ada");
  }
  ASSERT_EQ(remember(ports[0], "The owner's rule").status, 200);
  const auto owners = nlohmann::json::parse(listMemories(ports[1], "author=owner").body);
  EXPECT_EQ(owners["count"], 1);

  ASSERT_EQ(members({"remove", "ada"}).exitStatus, 0);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(remember(ports[i], "After removal", key).status, 401) << "the next request after removal is refused";
    EXPECT_EQ(listMemories(ports[i], "limit=1", key).status, 401);
    EXPECT_EQ(listMemories(ports[i], "limit=1").status, 200) << "the owner's key still works";
  }
}

TEST(ServicesOnPostgres, AnUnreachableDatabaseAtStartIsAClearErrorAndExitOne) {
  testsupport::TempDir dir;
  testsupport::RunOptions options;
  options.env = {std::string("TOLV_MEMORY_SERVICE_KEY=") + kKey};
  const testsupport::RunResult absent =
      testsupport::runBinary(kBinary,
                             {"--listen", "127.0.0.1:0", "--db", "postgresql://tolv@/memories?host=" + dir.path()},
                             options);
  EXPECT_EQ(absent.exitStatus, 1);
  EXPECT_NE(absent.err.find("database unavailable: cannot connect to postgresql://tolv@/memories"), std::string::npos)
      << absent.err;
  const testsupport::RunResult withPassword =
      testsupport::runBinary(kBinary,
                             {"--listen", "127.0.0.1:0", "--db", "postgresql://tolv:Sekret-42@127.0.0.1/memories"},
                             options);
  EXPECT_EQ(withPassword.exitStatus, 1);
  EXPECT_EQ(withPassword.err.find("Sekret-42"), std::string::npos) << withPassword.err;
  EXPECT_NE(withPassword.err.find("password file"), std::string::npos) << withPassword.err;
}

// A service with --db-read on a streaming standby the test starts itself: what a client
// remembers it lists and recalls at once, many times over; a standby named as --db is refused
// with what to do, and a --db-read that cannot be reached is left out with a line on standard
// error while the primary serves every read.
TEST(ServicesOnPostgres, ReadReplicasServeReadsAndTheStandbyIsNoPrimary) {
  testsupport::PostgresCluster cluster;
  SKIP_WITHOUT(cluster);
  const std::string name = cluster.newDatabase();
  ASSERT_NE(name, "");
  {
    service::Store schema;
    service::StoreSettings settings;
    settings.password = cluster.password();
    ASSERT_EQ(service::openStore(schema, cluster.uri(name), service::OpenMode::readWrite, settings), "");
  }
  testsupport::PostgresStandby standby(cluster);
  if (!standby.ok()) GTEST_SKIP() << "no standby: " << standby.error();
  ASSERT_TRUE(standby.catchUp(name));
  testsupport::RunOptions options;
  options.env = {std::string("TOLV_MEMORY_SERVICE_KEY=") + kKey};
  const auto serve = [&](const std::string& db, const std::vector<std::string>& more) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--db", db, "--db-password-file", cluster.passwordFile()};
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<testsupport::Child>(kBinary, args, options);
  };

  const testsupport::RunResult refused = testsupport::runBinary(
      kBinary, {"--listen", "127.0.0.1:0", "--db", standby.uri(name), "--db-password-file", cluster.passwordFile()},
      options);
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_NE(refused.err.find("it is a standby, which takes no writes; give its primary as --db (and the standby as"
                             " --db-read)"),
            std::string::npos)
      << refused.err;

  testsupport::TempDir nowhere;
  const std::string unreachable = "postgresql://tolv@/" + name + "?host=" + nowhere.path();
  static const struct {
    const char* name;
    bool reachable;
  } kCases[] = {{"a standby", true}, {"a replica that cannot be reached", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto running = serve(cluster.uri(name), {"--db-read", c.reachable ? standby.uri(name) : unreachable});
    const int port = testsupport::listeningPort(running->readLine());
    ASSERT_NE(port, 0) << running->errors();
    for (int i = 0; i < 20; ++i) {
      const std::string content = std::string(c.name) + ": remembered and read back " + std::to_string(i);
      const testsupport::RawAnswer stored = remember(port, content);
      ASSERT_EQ(stored.status, 200) << stored.body;
      const testsupport::RawAnswer listed = listMemories(port, "limit=1");
      ASSERT_EQ(listed.status, 200) << listed.body;
      EXPECT_NE(listed.body.find(content), std::string::npos) << "not listed at once: " << listed.body;
      const testsupport::RawAnswer found =
          listMemories(port, "q=remembered+read+" + std::to_string(i) + "&limit=50");
      EXPECT_NE(found.body.find(content), std::string::npos) << "not recalled at once: " << found.body;
    }
    // Once the standby has what the service wrote, it answers the service's reads.
    ASSERT_TRUE(standby.catchUp(name));
    EXPECT_EQ(listMemories(port, "q=remembered&limit=5").status, 200);
    const std::string served =
        standby.query(name, "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'tolv-memory-service'");
    EXPECT_EQ(served != "0", c.reachable) << served;
    EXPECT_EQ(running->stop(SIGTERM), 0);
    const std::string errors = running->errors();
    EXPECT_EQ(errors.find("left out") == std::string::npos, c.reachable) << errors;
    if (!c.reachable) {
      EXPECT_NE(errors.find("read replica " + unreachable + " left out ("), std::string::npos) << errors;
    }
    EXPECT_EQ(errors.find(cluster.password()), std::string::npos);
  }
}

// The steps of TEAM as an admin takes them, over TLS on 127.0.0.1: the password as a line added
// to a password file that holds others, its host spelt as in the URI (another name for the same
// server finds no password); the members commands with the service's URI; pg_dump of the
// database and pg_restore into a new one, on which the service finds the memory and the member.
TEST(ServicesOnPostgres, TheTeamStepsWorkAsTheManPageWritesThem) {
  testsupport::PostgresCluster& cluster = testsupport::sharedTlsPostgresCluster();
  SKIP_WITHOUT(cluster);
  const std::string name = cluster.newDatabase();
  ASSERT_NE(name, "");
  const auto uriOf = [&](const std::string& database) {
    return cluster.tcpUri(database) + "?sslmode=verify-full&sslrootcert=" + cluster.caFile();
  };
  const std::string db = uriOf(name);
  {
    service::Store store;
    service::StoreSettings settings;
    settings.password = cluster.password();
    ASSERT_EQ(service::openStore(store, db, service::OpenMode::readWrite, settings), "");
    service::Memory memory;
    memory.server = "team-agent";
    memory.type = "convention";
    memory.content = "Deploys go out on Tuesdays after the standup";
    memory.confidence = 0.7;
    ASSERT_EQ(service::rememberMemory(store, memory).error.message, "");
  }
  testsupport::TempDir home;
  const std::string passFile = home.path() + "/.pgpass";
  const auto addLine = [&](const std::string& host, const std::string& database) {
    std::ofstream out(passFile, std::ios::app);
    out << host << ":" << cluster.port() << ":" << database << ":tolv:" << cluster.password() << "\n";
  };
  home.write(".pgpass", "db.elsewhere:5432:*:someone:not-this-one\n");
  ::chmod(passFile.c_str(), 0600);
  testsupport::RunOptions options;
  options.env = {std::string("TOLV_MEMORY_SERVICE_KEY=") + kKey, "HOME=" + home.path(), "PATH=/usr/bin:/bin"};
  const auto run = [&](const std::string& binary, const std::vector<std::string>& args) {
    const testsupport::RunResult result = testsupport::runBinary(binary, args, options);
    EXPECT_EQ(result.err.find(cluster.password()), std::string::npos);
    EXPECT_EQ(result.out.find(cluster.password()), std::string::npos);
    return result;
  };

  // Another name for the server than the URI's finds no line.
  addLine("localhost", name);
  const testsupport::RunResult unmatched = run(kBinary, {"members", "list", "--db", db});
  EXPECT_EQ(unmatched.exitStatus, 1);
  EXPECT_NE(unmatched.err.find("no password supplied"), std::string::npos) << unmatched.err;
  addLine("127.0.0.1", name);
  const testsupport::RunResult added = run(kBinary, {"members", "add", "ada", "--db", db});
  ASSERT_EQ(added.exitStatus, 0) << added.err;
  const testsupport::RunResult members = run(kBinary, {"members", "list", "--db", db});
  EXPECT_EQ(members.exitStatus, 0) << members.err;
  EXPECT_NE(members.out.find("ada"), std::string::npos) << members.out;
  std::ifstream kept(passFile);
  std::string first;
  std::getline(kept, first);
  EXPECT_EQ(first, "db.elsewhere:5432:*:someone:not-this-one") << "the lines before stay";

  // The backup of a PostgreSQL store, and a new database made from it.
  const std::string bin = testsupport::kPostgresBin;
  const std::string dump = home.path() + "/memories.dump";
  const testsupport::RunResult dumped = run(bin + "/pg_dump", {"-Fc", "-f", dump, db});
  ASSERT_EQ(dumped.exitStatus, 0) << dumped.err;
  const std::string restoredName = name + "_restored";
  ASSERT_EQ(cluster.query("postgres", "CREATE DATABASE " + restoredName + " OWNER tolv"), "");
  addLine("127.0.0.1", restoredName);
  const testsupport::RunResult restored = run(bin + "/pg_restore", {"-d", uriOf(restoredName), dump});
  ASSERT_EQ(restored.exitStatus, 0) << restored.err;
  const testsupport::RunResult found = run(kBinary, {"--search", "deploys tuesdays", "--db", uriOf(restoredName)});
  EXPECT_EQ(found.exitStatus, 0) << found.err;
  EXPECT_NE(found.out.find("Deploys go out on Tuesdays"), std::string::npos) << found.out;
  const testsupport::RunResult restoredMembers = run(kBinary, {"members", "list", "--db", uriOf(restoredName)});
  EXPECT_NE(restoredMembers.out.find("ada"), std::string::npos) << restoredMembers.out << restoredMembers.err;
}

// Writers that store new memories through whichever service `port` names until stopped, and
// keep what was answered.
class Writers {
 public:
  Writers(int count, std::atomic<int>& port) {
    for (int w = 0; w < count; ++w) {
      threads_.emplace_back([this, w, &port] {
        for (int i = 0;; ++i) {
          {
            std::lock_guard lock(mutex_);
            if (stop_) return;
          }
          const std::string content = "writer " + std::to_string(w) + " memory " + std::to_string(i);
          const testsupport::RawAnswer answer = remember(port.load(), content);
          std::lock_guard lock(mutex_);
          if (answer.status == 200) {
            acknowledged_[content] = idOf(answer);
          } else if (answer.status != 0) {
            // Only the database's absence may fail a call; a success is never faked.
            EXPECT_EQ(answer.status, 503) << answer.body;
            if (answer.status == 503) {
              EXPECT_NE(answer.body.find("database unavailable"), std::string::npos);
            }
            ++refused_;
          }
          progressed_.notify_all();
        }
      });
    }
  }
  ~Writers() { stop(); }

  /// Waits until `more` further memories are acknowledged.
  void waitFor(std::size_t more) {
    std::unique_lock lock(mutex_);
    const std::size_t target = acknowledged_.size() + more;
    progressed_.wait(lock, [&] { return acknowledged_.size() >= target; });
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  std::map<std::string, std::int64_t> acknowledged() {
    std::lock_guard lock(mutex_);
    return acknowledged_;
  }
  int refused() {
    std::lock_guard lock(mutex_);
    return refused_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable progressed_;
  std::map<std::string, std::int64_t> acknowledged_;
  int refused_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// kill -9 of the service and `pg_ctl stop -m immediate` (and fast) of the database under eight
// writers, restarting each time: 503 while the database is away, and every memory answered as
// stored is there once.
TEST(ServicesOnPostgres, EveryAnsweredMemorySurvivesKillNineAndDatabaseRestarts) {
  testsupport::PostgresCluster cluster;
  SKIP_WITHOUT(cluster);
  const std::string uri = cluster.createDatabase();
  auto running = startService(cluster, uri);
  std::atomic<int> port = testsupport::listeningPort(running->readLine());
  ASSERT_NE(port.load(), 0) << running->errors();
  Writers writers(8, port);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    writers.waitFor(100);
    running.reset();  // SIGKILL
    running = startService(cluster, uri);
    port = testsupport::listeningPort(running->readLine());
    ASSERT_NE(port.load(), 0) << running->errors();
    writers.waitFor(100);
    ASSERT_EQ(cluster.stop(round == 1 ? "fast" : "immediate"), "");
    // While it is away, calls are refused with 503.
    const testsupport::RawAnswer away = remember(port, "while the database is away " + std::to_string(round));
    EXPECT_EQ(away.status, 503) << away.body;
    EXPECT_EQ(away.header("Retry-After"), "1");
    ASSERT_EQ(cluster.start(), "");
  }
  writers.waitFor(100);
  writers.stop();
  const auto stored = storedContents(cluster, uri);
  const auto acknowledged = writers.acknowledged();
  for (const auto& [content, id] : acknowledged) {
    ASSERT_EQ(stored.count(content), 1u) << content << " was answered as stored (id " << id << ")";
    EXPECT_EQ(stored.at(content), std::vector<std::int64_t>{id}) << content;
  }
  for (const auto& [content, ids] : stored) EXPECT_EQ(ids.size(), 1u) << content;
  RecordProperty("acknowledged", static_cast<int>(acknowledged.size()));
  RecordProperty("refused", writers.refused());
}

}  // namespace
