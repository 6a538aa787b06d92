// Driver of bench/postgres_bench.sh: PostgreSQL's own rate of single-row commits of the row the
// PostgreSQL store writes (the service's table, with its indexes and its generated full-text
// column), over libpq, from CLIENTS connections at once, fed the texts of the other write
// benchmarks (texts.h).
//
//   postgres_bench insert CONNINFO CLIENTS COUNT SEED     COUNT commits per connection
//   postgres_bench setup CONNINFO COUNT                   what the store's settings for each
//                                                         transaction cost: COUNT reads of one
//                                                         row by id alone, and as many after
//                                                         the store's set_config statement in
//                                                         the same pipeline (one round trip)
//
// insert prints "rate N" (rows per second) and "p50_ms X p99_ms Y"; setup prints "alone_us X
// with_setup_us Y" (microseconds per read, the two ways taking turns in blocks of 100).
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "load.h"
#include "texts.h"

namespace {

using Clock = std::chrono::steady_clock;

// The PostgreSQL store's own insert (service/store/postgres/backend.cpp), each in a commit of
// its own (autocommit), as the store commits a remember.
constexpr const char* kInsert =
    "INSERT INTO memories (server, type, content, tags, project, confidence, stored_at, identity, author)"
    " VALUES ($1, $2, $3, $4::jsonb, $5, $6::double precision, $7, decode($8, 'hex'), $9) RETURNING id";

int insertRate(const std::string& conninfo, int clients, int count, std::uint64_t seed) {
  std::vector<std::vector<std::string>> texts(static_cast<std::size_t>(clients));
  bench::Random random(seed);
  for (auto& list : texts) {
    for (int i = 0; i < count; ++i) list.push_back(bench::varied(random));
  }
  std::atomic<int> failures{0};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::vector<PGconn*> connections;
  for (int c = 0; c < clients; ++c) {
    PGconn* connection = PQconnectdb(conninfo.c_str());
    if (PQstatus(connection) != CONNECTION_OK) {
      std::fprintf(stderr, "connect: %s", PQerrorMessage(connection));
      return 1;
    }
    PGresult* prepared = PQprepare(connection, "insert", kInsert, 9, nullptr);
    if (PQresultStatus(prepared) != PGRES_COMMAND_OK) {
      std::fprintf(stderr, "prepare: %s", PQerrorMessage(connection));
      return 1;
    }
    PQclear(prepared);
    connections.push_back(connection);
  }
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      bench::Random identities(seed * 7919 + static_cast<std::uint64_t>(c) * 104729 + 1);
      for (const std::string& text : texts[static_cast<std::size_t>(c)]) {
        char identity[33];
        std::snprintf(identity, sizeof identity, "%016llx%016llx", static_cast<unsigned long long>(identities.next()),
                      static_cast<unsigned long long>(identities.next()));
        const char* values[9] =
            {"bench",  "plan", text.c_str(), "[\"source:bench\"]", "bench", "0.8", "2025-01-01T00:00:00.000Z",
             identity, "owner"};
        const auto sent = Clock::now();
        PGresult* result =
            PQexecPrepared(connections[static_cast<std::size_t>(c)], "insert", 9, values, nullptr, nullptr, 0);
        if (PQresultStatus(result) != PGRES_TUPLES_OK && failures++ == 0) {
          std::fprintf(stderr, "insert: %s", PQresultErrorMessage(result));
        }
        PQclear(result);
        latencies[static_cast<std::size_t>(c)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (PGconn* connection : connections) PQfinish(connection);
  return bench::reportRun(latencies, seconds, failures.load(), "inserts");
}


// The statement the store sends first in each transaction (service/store/postgres/connection.cpp).
constexpr const char* kSetup =
    "SELECT set_config('statement_timeout', '5000', true), set_config('synchronous_commit', 'on', true)";
constexpr const char* kRead = "SELECT m.id, m.content, m.tags::text FROM memories AS m WHERE m.id = $1";

bool readAlone(PGconn* conn, const char* const* id) {
  PGresult* r = PQexecParams(conn, kRead, 1, nullptr, id, nullptr, nullptr, 0);
  const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
  PQclear(r);
  return ok;
}

bool readWithSetup(PGconn* conn, const char* const* id) {
  if (PQenterPipelineMode(conn) != 1) return false;
  bool ok = PQsendQueryParams(conn, kSetup, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1 &&
            PQsendQueryParams(conn, kRead, 1, nullptr, id, nullptr, nullptr, 0) == 1 && PQpipelineSync(conn) == 1;
  for (int statement = 0; ok && statement < 2; ++statement) {
    for (PGresult* r = PQgetResult(conn); r != nullptr; r = PQgetResult(conn)) {
      ok = ok && PQresultStatus(r) == PGRES_TUPLES_OK;
      PQclear(r);
    }
  }
  PGresult* synced = PQgetResult(conn);
  ok = ok && PQresultStatus(synced) == PGRES_PIPELINE_SYNC;
  PQclear(synced);
  return PQexitPipelineMode(conn) == 1 && ok;
}

int setupCost(const std::string& conninfo, int count) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::fprintf(stderr, "bench: %s", PQerrorMessage(conn));
    PQfinish(conn);
    return 1;
  }
  PGresult* first = PQexec(conn, "SELECT min(id)::text FROM memories");
  const std::string idText = PQntuples(first) == 1 ? PQgetvalue(first, 0, 0) : "1";
  PQclear(first);
  const char* id[] = {idText.c_str()};
  double alone = 0;
  double withSetup = 0;
  bool ok = true;
  for (int done = 0; done < count && ok; done += 100) {
    for (int way = 0; way < 2; ++way) {
      const auto start = Clock::now();
      for (int i = 0; i < 100 && ok; ++i) ok = way == 0 ? readAlone(conn, id) : readWithSetup(conn, id);
      (way == 0 ? alone : withSetup) += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }
  }
  PQfinish(conn);
  if (!ok) {
    std::fprintf(stderr, "bench: a read failed\n");
    return 1;
  }
  const double reads = static_cast<double>((count + 99) / 100 * 100);
  std::printf("alone_us %.1f with_setup_us %.1f\n", alone / reads, withSetup / reads);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "insert") {
    return insertRate(args[1], std::stoi(args[2]), std::stoi(args[3]), std::stoull(args[4]));
  }
  if (args.size() == 3 && args[0] == "setup") return setupCost(args[1], std::stoi(args[2]));
  std::fprintf(stderr, "usage: postgres_bench insert CONNINFO CLIENTS COUNT SEED | setup CONNINFO COUNT\n");
  return 2;
}
