// The nearest vectors of a store's memories: the exact search against the HNSW graph of
// service/store/vector_index.h over the vectors a service stored (memory_vectors of a SQLite
// database), each of a sample of stored vectors asked for its 10 nearest others. Prints the
// graph's recall at 10 against the exact answer, and the time of each search, at the sizes
// given (the first N vectors).
//
//   bench/ann_bench.sh DATABASE [MODEL] [SIZES]   (default: the model with most vectors; 20000,100000)
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "service/store/vector_index.h"
#include "service/store/vectors.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ann_bench DATABASE MODEL [SIZE...]\n");
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT memory_id, vector FROM memory_vectors WHERE model = ?1 ORDER BY memory_id", -1,
                     &select, nullptr);
  sqlite3_bind_text(select, 1, argv[2], -1, SQLITE_TRANSIENT);
  std::vector<std::pair<std::int64_t, std::vector<float>>> all;
  while (sqlite3_step(select) == SQLITE_ROW) {
    all.emplace_back(sqlite3_column_int64(select, 0),
                     service::vectorFromBytes(sqlite3_column_blob(select, 1),
                                              static_cast<std::size_t>(sqlite3_column_bytes(select, 1))));
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  if (all.empty()) {
    std::fprintf(stderr, "no vectors of %s\n", argv[2]);
    return 1;
  }
  std::vector<std::size_t> sizes;
  for (int i = 3; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
  if (sizes.empty()) sizes = {all.size()};
  const int dims = static_cast<int>(all[0].second.size());
  std::printf("| vectors | graph built in | exact search p50 / p99 | graph search p50 / p99 | recall at 10 | memory |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const std::size_t size : sizes) {
    const std::size_t n = std::min(size, all.size());
    service::VectorIndex index(dims, {.exactUpTo = 0});
    const auto t0 = std::chrono::steady_clock::now();
    // as the service reads them at its start: in batches, the graph built on every core
    for (std::size_t from = 0; from < n; from += 20000) {
      std::vector<std::pair<std::int64_t, const std::vector<float>*>> batch;
      for (std::size_t i = from; i < std::min(n, from + 20000); ++i) batch.emplace_back(all[i].first, &all[i].second);
      index.putMany(batch);
    }
    const double built = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::vector<double> exactMs, graphMs;
    std::size_t found = 0, wanted = 0;
    for (std::size_t q = 0; q < 500; ++q) {
      const auto& query = all[(q * 7919) % n].second;
      auto s0 = std::chrono::steady_clock::now();
      const auto exact = index.nearest(query, 11, true);
      exactMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s0).count());
      s0 = std::chrono::steady_clock::now();
      const auto graph = index.nearest(query, 11);
      graphMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s0).count());
      std::set<std::int64_t> truth;
      for (std::size_t i = 1; i < exact.size(); ++i) truth.insert(exact[i].id);  // the first is itself
      for (const auto& g : graph) found += truth.count(g.id);
      wanted += truth.size();
    }
    std::sort(exactMs.begin(), exactMs.end());
    std::sort(graphMs.begin(), graphMs.end());
    std::printf("| %zu | %.1f s | %.2f / %.2f ms | %.2f / %.2f ms | %.3f | %.0f MB |\n", n, built,
                exactMs[exactMs.size() / 2], exactMs[exactMs.size() * 99 / 100], graphMs[graphMs.size() / 2],
                graphMs[graphMs.size() * 99 / 100], static_cast<double>(found) / static_cast<double>(wanted),
                static_cast<double>(index.bytes()) / 1e6);
  }
  return 0;
}
