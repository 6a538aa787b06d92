// The insides of recall by meaning (semantic.h), held by the Store: the vectors in memory of
// the kept model (and of the one serving before it), the keeper thread, and the fused search.
// Not for use outside service/store/.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service/store/semantic.h"
#include "service/store/vector_index.h"

namespace service {

class SemanticSearch {
 public:
  SemanticSearch(Store& store, SemanticSettings settings);
  ~SemanticSearch();
  SemanticSearch(const SemanticSearch&) = delete;
  SemanticSearch& operator=(const SemanticSearch&) = delete;

  /// Reads the stored vectors and starts the keeper. Returns the error.
  std::string start();
  /// Stops the keeper (a backfill under way stops between two batches; it goes on at the next
  /// start).
  void stop();
  SearchResult search(const SearchFilter& filter);
  SearchResult byMeaning(const std::string& query, const SearchFilter& filter);
  SemanticState state() const;
  bool waitForVectors(std::chrono::milliseconds timeout);

 private:
  // One model's vectors in memory, and the mark of the store's vectors read into them.
  struct Side {
    std::shared_ptr<TextEmbedder> embedder;
    std::unique_ptr<VectorIndex> index;
    std::int64_t mark = 0;
  };

  StoreError refresh(Side& side);
  void keep();
  // Embeds `texts` on the settings' threads and stores their vectors; false when stopped.
  bool embedAndStore(std::vector<PendingText>& texts);
  // The side whose vectors answer now (nullptr: none).
  const Side* serving() const;
  // The hits nearest in meaning to `vector` under `filter`, at most `wanted`, each above the
  // similarity floor.
  StoreError nearestHits(const Side& side, const std::vector<float>& vector, const SearchFilter& filter,
                         std::size_t wanted, std::vector<SearchHit>& out);
  void say(const std::string& line) const;

  Store& store_;
  const SemanticSettings settings_;
  Side current_;
  std::unique_ptr<Side> previous_;  // serves until complete_
  std::atomic<bool> complete_{false};
  std::atomic<bool> previousGone_{false};
  std::atomic<std::int64_t> pending_{0};
  // Each refresh of a side (from the keeper, and from waitForVectors) takes this.
  std::mutex refreshMutex_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // with mutex_
  std::thread keeper_;
};

}  // namespace service
