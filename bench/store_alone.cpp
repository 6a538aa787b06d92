// Driver of bench/store_bench.sh for the two figures that tell where the service's time goes,
// fed the texts of store_bench.cpp (bench/texts.h):
//
//   store_alone store DIR CLIENTS COUNT SEED  the memory store alone, without HTTP: CLIENTS
//                                             threads each calling rememberMemory COUNT times
//                                             (queued for the store's writer thread, group
//                                             commit, as the service runs it)
//   store_alone store-here DIR COUNT SEED     the same from one thread with rememberMemoryThen and
//                                             WriteOn::hereIfIdle: committed on the calling thread
//                                             while the writer is idle, as the service commits a
//                                             lone connection's remember on its I/O thread
//   store_alone schema DIR COUNT SEED ROWS    the service's own schema (its tokenizer, the
//                                             fields of its full-text index, its indexes) with
//                                             the writer's statements, from one thread: the
//                                             duplicate lookup and the insert, ROWS rows per
//                                             commit, WAL + synchronous=FULL; no writer thread
//   store_alone standin DIR                   a one-thread stand-in for the service: a blocking
//                                             socket on 127.0.0.1, a crude HTTP parse, the
//                                             service's own reading of the body, then the
//                                             duplicate lookup and the insert in one transaction
//                                             of that schema, answered as the service answers.
//                                             Prints "listening on 127.0.0.1:PORT" and serves one
//                                             connection at a time until killed: what any
//                                             server could reach on this machine's loopback
//
// Prints "rate N" (rows per second). Built by store_bench.sh against the Release build's
// libraries (it reaches into the store's insides for its statements and tokenizer).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench/texts.h"
#include "service/core/clock.h"
#include "service/core/remember_request.h"
#include "service/store/sqlite/support.h"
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

int benchStore(const std::string& dir, int clients, int count, std::uint64_t seed, bool here = false) {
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
    threads.emplace_back([&store, &list, &failures, here] {
      for (const auto& memory : list) {
        if (!here) {
          if (!service::rememberMemory(store, memory).error.empty()) ++failures;
          continue;
        }
        std::promise<service::InsertResult> answer;
        service::rememberMemoryThen(
            store, memory, [&answer](service::InsertResult r) { answer.set_value(std::move(r)); },
            service::WriteOn::hereIfIdle);
        if (!answer.get_future().get().error.empty()) ++failures;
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

// Opens the service's schema at `path` (made anew) with the writer's statements, as the writer
// thread has it: WAL + synchronous=FULL, the service's tokenizer.
sqlite3* openSchema(const std::string& path, service::sqlite::WriterStatements& statements) {
  namespace sq = service::sqlite;
  removeDatabase(path);
  {
    service::Store store;  // creates the file with the service's schema
    if (auto error = service::openStore(store, path, service::OpenMode::readWrite); !error.empty()) {
      std::fprintf(stderr, "store_alone: %s\n", error.c_str());
      return nullptr;
    }
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      !sq::registerTokenizer(db).empty() ||
      sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr) != SQLITE_OK ||
      !sq::prepareWriterStatements(db, statements).empty()) {
    std::fprintf(stderr, "store_alone: %s\n", sqlite3_errmsg(db));
    return nullptr;
  }
  return db;
}

// The writer's duplicate lookup: the id of the memory holding `m`'s content, 0 when none, -1
// when the lookup failed.
std::int64_t findStored(service::sqlite::WriterStatements& statements, const service::Memory& m,
                        std::int64_t identity) {
  namespace sq = service::sqlite;
  sqlite3_stmt* find = statements.find;
  sqlite3_bind_int64(find, 1, identity);
  sq::bindText(find, 2, m.server);
  sq::bindOptional(find, 3, m.project);
  sq::bindText(find, 4, m.content);
  const int rc = sqlite3_step(find);
  const std::int64_t id = rc == SQLITE_ROW ? sqlite3_column_int64(find, 0) : rc == SQLITE_DONE ? 0 : -1;
  sqlite3_reset(find);
  return id;
}

// The writer's insert of `m` (its author set); the new row's id, 0 when it failed.
std::int64_t insertRow(sqlite3* db, service::sqlite::WriterStatements& statements, const service::Memory& m,
                       std::int64_t identity, const std::string& storedAt) {
  namespace sq = service::sqlite;
  const std::string tags = service::tagsToJson(m.tags);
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
  const std::int64_t id = sqlite3_step(insert) == SQLITE_DONE ? sqlite3_last_insert_rowid(db) : 0;
  sqlite3_reset(insert);
  return id;
}

int benchSchema(const std::string& dir, int count, std::uint64_t seed, int rowsPerCommit) {
  namespace sq = service::sqlite;
  sq::WriterStatements statements;
  sqlite3* db = openSchema(dir + "/store-schema.db", statements);
  if (db == nullptr) return 1;
  bench::Random random(seed);
  std::vector<service::Memory> memories;
  for (int i = 0; i < count; ++i) memories.push_back(benchMemory(bench::varied(random)));
  const std::string storedAt = "2025-01-01T00:00:00.000Z";
  const auto start = Clock::now();
  int inCommit = 0;
  for (const auto& m : memories) {
    if (rowsPerCommit > 1 && inCommit == 0) sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    const std::int64_t identity = sq::identityOf(m.server, m.project, m.content);
    if (findStored(statements, m, identity) != 0) {
      std::fprintf(stderr, "store_alone: a text repeats or the lookup failed\n");
      return 1;
    }
    if (insertRow(db, statements, m, identity, storedAt) == 0) {
      std::fprintf(stderr, "store_alone: %s\n", sqlite3_errmsg(db));
      return 1;
    }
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
  removeDatabase(dir + "/store-schema.db");
  std::printf("rate %.1f\n", count / seconds);
  return 0;
}

// The stand-in's one remember: lookup and insert in one transaction; the stored id, or 0.
std::int64_t standInRemember(sqlite3* db, service::sqlite::WriterStatements& statements, const service::Memory& m) {
  namespace sq = service::sqlite;
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return 0;
  const std::int64_t identity = sq::identityOf(m.server, m.project, m.content);
  std::int64_t id = findStored(statements, m, identity);
  if (id == 0) id = insertRow(db, statements, m, identity, service::currentTimestamp());
  if (id <= 0 || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return 0;
  }
  return id;
}

bool sendAll(int fd, const std::string& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Serves one keep-alive connection until the peer closes it.
void standInConnection(int fd, sqlite3* db, service::sqlite::WriterStatements& statements) {
  std::string input;
  char chunk[16384];
  for (;;) {
    std::size_t headEnd;
    while ((headEnd = input.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return;
      input.append(chunk, static_cast<std::size_t>(got));
    }
    std::string head = input.substr(0, headEnd);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t lengthAt = head.find("\r\ncontent-length:");
    const std::size_t length = lengthAt == std::string::npos ? 0 : std::stoul(head.substr(lengthAt + 17));
    if (head.find("\r\nexpect: 100-continue") != std::string::npos && input.size() < headEnd + 4 + length &&
        !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
      return;
    }
    while (input.size() < headEnd + 4 + length) {
      const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return;
      input.append(chunk, static_cast<std::size_t>(got));
    }
    service::ParsedRequest request = service::parseRememberRequest(std::string_view(input).substr(headEnd + 4, length));
    input.erase(0, headEnd + 4 + length);
    std::string body = "{\"success\":false,\"error\":\"refused\"}";
    int status = 400;
    if (request.error.empty()) {
      request.memory.author = service::kOwnerAuthor;  // as the service stores the owner's calls
      const std::int64_t id = standInRemember(db, statements, request.memory);
      status = id > 0 ? 200 : 500;
      if (id > 0) body = "{\"success\":true,\"id\":" + std::to_string(id) + "}";
    }
    const std::string answer = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n" + body;
    if (!sendAll(fd, answer)) return;
  }
}

int standIn(const std::string& dir) {
  service::sqlite::WriterStatements statements;
  sqlite3* db = openSchema(dir + "/store-standin.db", statements);
  if (db == nullptr) return 1;
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("store_alone: listen");
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    standInConnection(fd, db, statements);
    close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "store") {
    return benchStore(args[1], std::atoi(args[2].c_str()), std::atoi(args[3].c_str()),
                      std::strtoull(args[4].c_str(), nullptr, 10));
  }
  if (args.size() == 4 && args[0] == "store-here") {
    return benchStore(args[1], 1, std::atoi(args[2].c_str()), std::strtoull(args[3].c_str(), nullptr, 10), true);
  }
  if (args.size() == 5 && args[0] == "schema") {
    return benchSchema(args[1], std::atoi(args[2].c_str()), std::strtoull(args[3].c_str(), nullptr, 10),
                       std::atoi(args[4].c_str()));
  }
  if (args.size() == 2 && args[0] == "standin") return standIn(args[1]);
  std::fprintf(stderr,
               "usage: store_alone store DIR CLIENTS COUNT SEED | store_alone store-here DIR COUNT SEED |"
               " store_alone schema DIR COUNT SEED ROWS | "
               "store_alone standin DIR\n");
  return 2;
}
