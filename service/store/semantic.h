// Recall by meaning beside recall by words. Once started on a store, every searchMemories
// fuses two lists: the lexical search's (store.h) and the memories nearest in meaning to the
// question (a sentence model's vectors, vector_index.h), each under the same filter, by
// reciprocal rank fusion; a reranker, when given, orders the first of the fused list anew.
//
// The vectors are kept off the write path: a keeper thread embeds the memories that have none
// (new ones, changed ones, every one on a first start or after a change of model), in the
// order of their ids, and stores them beside the memories (vectors.h), so that a restart goes
// on where it stopped. While a model's vectors are incomplete, the vectors of the model used
// before serve (when its embedder is given), else those there are.
//
//   SemanticSettings settings;
//   settings.embedder = …;                      // a TextEmbedder (the app's sentence model)
//   if (auto error = startSemantic(store, settings); !error.empty()) …
//   searchMemories(store, {.query = "how do I ship to staging"});  // fused
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/store/store.h"
#include "service/store/vector_index.h"

namespace service {

/// A sentence model as the store sees it (the app's is service/embed's).
class TextEmbedder {
 public:
  virtual ~TextEmbedder() = default;
  /// The model's name, which its stored vectors are kept under.
  virtual const std::string& model() const = 0;
  virtual int dimensions() const = 0;
  virtual std::vector<float> embedQuery(std::string_view text) const = 0;
  virtual std::vector<float> embedPassage(std::string_view text) const = 0;
};

/// A cross-encoder: how well a text answers a question, higher is better.
class TextReranker {
 public:
  virtual ~TextReranker() = default;
  virtual float score(std::string_view question, std::string_view text) const = 0;
};

/// How the two lists become one. A memory's fused score is the sum over the lists it is in of
/// weight / (rankConstant + its rank there), ranks from 1, and the fused list is in its order.
/// The defaults are the best of a sweep on the judged set of bench/recall_judged/ (bench/README.md:
/// the usual rank constant of 60 let the list by meaning push the answers of questions that share
/// the memory's words down the list; 3 and a weight of 0.6 keep them, and still lift what only
/// the meaning finds). The fused score orders, it says nothing of how well a hit answers: each
/// hit's relevance is the greater of its relevance by words (ranking.h) and by meaning
/// (meaningRelevance), and SearchFilter::minScore holds each list to it before the fusion.
struct FusionSettings {
  double lexicalWeight = 1.0;
  double vectorWeight = 0.6;
  double rankConstant = 3;
  // Memories less similar than this to the question (the cosine of their vectors) are not in
  // the list by meaning, nor those less similar than the nearest by more than the margin.
  double similarityFloor = 0.35;
  double similarityMargin = 1.0;
  int candidates = 30;  // each list is at most this long (and at least the search's limit)
  int rerankTop = 20;   // the reranker orders the first this many of the fused list
};

struct SemanticSettings {
  std::shared_ptr<TextEmbedder> embedder;
  // The model whose vectors serve until `embedder`'s are complete (after a change of model);
  // its vectors are forgotten then. Empty: the new model's vectors serve as they come.
  std::shared_ptr<TextEmbedder> previous;
  std::shared_ptr<TextReranker> reranker;
  int threads = 0;  // threads that embed side by side; 0: every core but one
  VectorIndexSettings index;
  FusionSettings fusion;
  // Told of the backfill (a line without its newline): its start, its progress every few
  // seconds, its end. Empty: nothing is said.
  std::function<void(const std::string&)> say = nullptr;
  // How often the keeper looks for memories without vectors when nothing has been written.
  std::chrono::milliseconds poll{200};
};

/// A hit's relevance by meaning, 0 to 1: how far its similarity to the question is above the
/// floor of the list by meaning, over what lies above the floor (the floor itself is 0, the
/// same text 1).
inline double meaningRelevance(double similarity, double floor) {
  if (floor >= 1) return 0;
  const double r = (similarity - floor) / (1 - floor);
  return r < 0 ? 0 : r > 1 ? 1 : r;
}

/// Starts the keeper of `store`'s vectors for `settings.embedder` and makes searchMemories fuse
/// (until closeStore). The vectors already stored are read first. Returns the error, empty on
/// success.
std::string startSemantic(Store& store, SemanticSettings settings);

/// Stops recall by meaning on `store` (searches go by words again); the vectors stay stored.
void stopSemantic(Store& store);

struct SemanticState {
  std::string model;         // the model being kept
  std::string serving;       // the model whose vectors answer questions now
  std::int64_t vectors = 0;  // of `model`, in memory
  std::int64_t pending = 0;  // memories the keeper knows to have no vector yet (0 when caught up)
  bool complete = false;     // every memory had a vector at the keeper's last look
  bool approximate = false;  // the nearest are found through the graph
  std::size_t indexBytes = 0;
};

/// The state of `store`'s vectors; an empty model when none are kept.
SemanticState semanticState(Store& store);

/// Waits until every memory stored before the call has its vector in memory, or `timeout`
/// passes; true when it has. For tests and benchmarks.
bool waitForVectors(Store& store, std::chrono::milliseconds timeout);

/// The nearest memories to `query` by meaning alone, under `filter` (its query is not read),
/// each hit's similarity set; the lexical search is not asked. Empty when no vectors are kept.
SearchResult searchByMeaning(Store& store, const std::string& query, const SearchFilter& filter);

}  // namespace service
