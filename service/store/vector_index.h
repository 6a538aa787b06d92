// The memories' vectors in memory, for finding the nearest to a question's: every vector of
// unit length in one array, searched exactly (a dot product with each) while there are at most
// `exactUpTo` of them, and past that through an HNSW graph (hnswlib) built beside the array,
// whose answers are the exact ones most of the time (bench/README.md: its recall against the
// exact search). Safe from many threads: searches run side by side, a change waits for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace service {

/// How near a memory is: its id and the dot product of the two unit vectors (the cosine).
struct Nearness {
  std::int64_t id = 0;
  float similarity = 0;
};

/// How the index searches past its exact size.
struct VectorIndexSettings {
  std::size_t exactUpTo = 20000;  // at most this many vectors: every one is compared
  std::size_t links = 16;         // HNSW: M, the links of each node
  std::size_t buildBreadth = 200;  // HNSW: ef_construction
  std::size_t searchBreadth = 96;  // HNSW: ef at least, for a search of up to this many
};

class VectorIndex {
 public:
  VectorIndex(int dimensions, VectorIndexSettings settings);
  ~VectorIndex();
  VectorIndex(const VectorIndex&) = delete;
  VectorIndex& operator=(const VectorIndex&) = delete;

  int dimensions() const { return dimensions_; }
  /// Adds the vector of memory `id`, or replaces the one it had. A vector of another length is
  /// left out.
  void put(std::int64_t id, const std::vector<float>& vector);
  /// put of each, the graph's part on every core.
  void putMany(const std::vector<std::pair<std::int64_t, const std::vector<float>*>>& vectors);
  /// The `k` nearest to `query`, nearest first; `exact` compares with every vector whatever the
  /// size (for measuring the graph's recall).
  std::vector<Nearness> nearest(const std::vector<float>& query, std::size_t k, bool exact = false) const;
  /// The nearest among `ids` only (each compared: for a filter that admits few memories).
  std::vector<Nearness> nearestAmong(const std::vector<float>& query, const std::vector<std::int64_t>& ids,
                                     std::size_t k) const;
  std::size_t size() const;
  /// True once the graph is searched instead of every vector.
  bool approximate() const;
  /// Bytes held: the array and, once built, the graph with its own copy of the vectors.
  std::size_t bytes() const;

 private:
  struct Graph;
  std::vector<Nearness> exactNearest(const float* query, std::size_t k) const;
  void buildGraph();  // with mutex_ held for writing
  // The slot of `id` with `vector` in it (a new one at the end); with mutex_ held for writing.
  std::size_t store(std::int64_t id, const std::vector<float>& vector);
  // Adds the slots to the graph, grown to hold them, on every core; with mutex_ held for writing.
  void addToGraph(std::vector<std::size_t> slots);

  const int dimensions_;
  const VectorIndexSettings settings_;
  mutable std::shared_mutex mutex_;
  std::vector<float> values_;        // one row of dimensions_ per slot
  std::vector<std::int64_t> ids_;    // the memory of each slot
  std::unordered_map<std::int64_t, std::size_t> slots_;
  std::unique_ptr<Graph> graph_;
};

}  // namespace service
