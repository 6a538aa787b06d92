// Recall by meaning for the service's store, as the command line asks: the sentence model (and
// the reranker) read from a folder or fetched from the model hub, then the store's keeper of
// vectors started (store/semantic.h). All of it on a thread of its own, so that the service
// answers by words from its first request while a model is fetched or read.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "service/app/options.h"
#include "service/store/store.h"

namespace service {

class RecallByMeaning {
 public:
  /// `say` gets the lines for standard error (one when recall stays by words alone).
  RecallByMeaning(Store& store, const ServiceOptions& options, std::function<void(const std::string&)> say);
  ~RecallByMeaning();
  RecallByMeaning(const RecallByMeaning&) = delete;
  RecallByMeaning& operator=(const RecallByMeaning&) = delete;

  /// Starts; with no model named it says so and does nothing else.
  void start();
  /// Stops a fetch or a read under way and waits for the thread (before the store closes).
  void stop();

 private:
  void run();

  Store& store_;
  const ServiceOptions options_;
  const std::function<void(const std::string&)> say_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

/// The name of the sentence model --embedding-model or the environment names ("default"
/// resolved), empty for none.
std::string embeddingModelName(const ServiceOptions& options);

}  // namespace service
