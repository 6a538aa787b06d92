// Driver of bench/store_bench.sh for the two figures that tell where the service's time goes,
// fed the texts of store_bench.cpp (bench/texts.h):
//
//   store_alone store DIR CLIENTS COUNT SEED  the memory store alone, without HTTP: CLIENTS
//                                             threads each calling rememberMemory COUNT times
//                                             (queued for the store's writer thread, group
//                                             commit, as the service runs it)
//   store_alone schema DIR COUNT SEED ROWS    the service's own schema (its tokenizer, the
//                                             fields of its full-text index, its indexes) with
//                                             the writer's statements, from one thread: the
//                                             duplicate lookup and the insert, ROWS rows per
//                                             commit, WAL + synchronous=FULL; no writer thread
//
// Prints "rate N" (rows per second). Built by store_bench.sh against the Release build's
// libraries (it reaches into the store's insides for its statements and tokenizer).
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/texts.h"
#include "service/store/sqlite_internal.h"
#include "service/store/store.h"

namespace {

using Clock = std::chrono::steady_clock;

service::Memory benchMemory(std::string content) {
  service::Memory m;
  m.server = "bench";
  m.type = "plan";
  m.content = std::move(content);
  m.tags = {"source:bench"};
  m.project = "bench";
  m.confidence = 0.8;
  m.author = service::kOwnerAuthor;
  return m;
}

void removeDatabase(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
}

int benchStore(const std::string& dir, int clients, int count, std::uint64_t seed) {
  const std::string path = dir + "/store-alone.db";
  removeDatabase(path);
  service::Store store;
  if (auto error = service::openStore(store, path, service::OpenMode::readWrite); !error.empty()) {
    std::fprintf(stderr, "store_alone: %s\n", error.c_str());
    return 1;
  }
  bench::Random random(seed);
  std::vector<std::vector<service::Memory>> work(static_cast<std::size_t>(clients));
  for (auto& list : work) {
    for (int i = 0; i < count; ++i) list.push_back(benchMemory(bench::varied(random)));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (auto& list : work) {
    threads.emplace_back([&store, &list, &failures] {
      for (const auto& memory : list) {
        if (!service::rememberMemory(store, memory).error.empty()) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  service::closeStore(store);
  removeDatabase(path);
  if (failures > 0) {
    std::fprintf(stderr, "store_alone: %d calls failed\n", failures.load());
    return 1;
  }
  std::printf("rate %.1f\n", clients * count / seconds);
  return 0;
}

int benchSchema(const std::string& dir, int count, std::uint64_t seed, int rowsPerCommit) {
  namespace sq = service::sqlite;
  const std::string path = dir + "/store-schema.db";
  removeDatabase(path);
  {
    service::Store store;  // creates the file with the service's schema
    if (auto error = service::openStore(store, path, service::OpenMode::readWrite); !error.empty()) {
      std::fprintf(stderr, "store_alone: %s\n", error.c_str());
      return 1;
    }
  }
  sqlite3* db = nullptr;
  sq::WriterStatements statements;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      !sq::registerTokenizer(db).empty() ||
      sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr) != SQLITE_OK ||
      !sq::prepareWriterStatements(db, statements).empty()) {
    std::fprintf(stderr, "store_alone: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  bench::Random random(seed);
  std::vector<service::Memory> memories;
  for (int i = 0; i < count; ++i) memories.push_back(benchMemory(bench::varied(random)));
  const std::string storedAt = "2025-01-01T00:00:00.000Z";
  const auto start = Clock::now();
  int inCommit = 0;
  for (const auto& m : memories) {
    if (rowsPerCommit > 1 && inCommit == 0) sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    const std::int64_t identity = sq::identityOf(m.server, m.project, m.content);
    const std::string tags = service::tagsToJson(m.tags);
    sqlite3_stmt* find = statements.find;
    sqlite3_bind_int64(find, 1, identity);
    sq::bindText(find, 2, m.server);
    sq::bindOptional(find, 3, m.project);
    sq::bindText(find, 4, m.content);
    if (sqlite3_step(find) != SQLITE_DONE) {
      std::fprintf(stderr, "store_alone: a text repeats or the lookup failed\n");
      return 1;
    }
    sqlite3_reset(find);
    sqlite3_stmt* insert = statements.insert;
    sq::bindText(insert, 1, m.server);
    sq::bindText(insert, 2, m.type);
    sq::bindText(insert, 3, m.content);
    sq::bindText(insert, 4, tags);
    sq::bindOptional(insert, 5, m.project);
    sqlite3_bind_double(insert, 6, m.confidence);
    sq::bindText(insert, 7, storedAt);
    sqlite3_bind_int64(insert, 8, identity);
    sq::bindText(insert, 9, m.author);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      std::fprintf(stderr, "store_alone: %s\n", sqlite3_errmsg(db));
      return 1;
    }
    sqlite3_reset(insert);
    if (rowsPerCommit > 1 && ++inCommit == rowsPerCommit) {
      inCommit = 0;
      if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "store_alone: %s\n", sqlite3_errmsg(db));
        return 1;
      }
    }
  }
  if (inCommit > 0) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  statements.finalize();
  sqlite3_close(db);
  removeDatabase(path);
  std::printf("rate %.1f\n", count / seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "store") {
    return benchStore(args[1], std::atoi(args[2].c_str()), std::atoi(args[3].c_str()),
                      std::strtoull(args[4].c_str(), nullptr, 10));
  }
  if (args.size() == 5 && args[0] == "schema") {
    return benchSchema(args[1], std::atoi(args[2].c_str()), std::strtoull(args[3].c_str(), nullptr, 10),
                       std::atoi(args[4].c_str()));
  }
  std::fprintf(stderr, "usage: store_alone store DIR CLIENTS COUNT SEED | store_alone schema DIR COUNT SEED ROWS\n");
  return 2;
}
