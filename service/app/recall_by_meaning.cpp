// The service's recall by meaning (recall_by_meaning.h).
#include "service/app/recall_by_meaning.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "service/embed/hub.h"
#include "service/embed/model.h"
#include "service/store/semantic.h"
#include "service/store/vectors.h"

namespace service {

namespace {

// The store's view of a sentence model of service/embed.
class SentenceEmbedder final : public TextEmbedder {
 public:
  explicit SentenceEmbedder(embed::SentenceModel model) : model_(std::move(model)) {}
  const std::string& model() const override { return model_.name(); }
  int dimensions() const override { return model_.dimensions(); }
  std::vector<float> embedQuery(std::string_view text) const override { return model_.embedQuery(text); }
  std::vector<float> embedPassage(std::string_view text) const override { return model_.embedPassage(text); }
  // TextEmbedder has no such method, so run() keeps its own pointer of type SentenceEmbedder to
  // ask for the size of the weights.
  std::size_t layerBytes() const { return model_.layerBytes(); }

 private:
  embed::SentenceModel model_;
};

// Lets the store rerank with a cross-encoder of service/embed. The model is moved in and lives as
// long as the reranker does.
class CrossEncoderReranker final : public TextReranker {
 public:
  explicit CrossEncoderReranker(embed::Reranker model) : model_(std::move(model)) {}
  float score(std::string_view question, std::string_view text) const override { return model_.score(question, text); }

 private:
  embed::Reranker model_;
};

// A folder's model is kept under the folder's name, as the cache names it ("owner--name" is
// owner/name), so that a model moved from the cache to a folder keeps its vectors.
std::string nameOfFolder(const std::string& folder) {
  std::string name = std::filesystem::path(folder).lexically_normal().filename().string();
  // A path that ends in a separator has an empty filename, so the folder's name is then taken from
  // the parent path: "models/owner--name/" still gives "owner--name".
  if (name.empty()) name = std::filesystem::path(folder).lexically_normal().parent_path().filename().string();
  // Only the first "--" becomes a slash: "a--b--c" gives "a/b--c". A name without one stays as it
  // is.
  if (const auto dashes = name.find("--"); dashes != std::string::npos) name.replace(dashes, 2, "/");
  return name;
}

}  // namespace

// The option wins over the environment, which is read only when neither a name nor a folder is
// given. Both sources go through the same two replacements, so an option of "none" is not empty at
// the first test, skips the environment, and only then is cleared.
std::string embeddingModelName(const ServiceOptions& options) {
  std::string name = options.embeddingModel;
  if (name.empty() && options.embeddingModelDir.empty()) {
    const char* env = std::getenv("TOLV_MEMORY_SERVICE_EMBEDDING_MODEL");
    if (env != nullptr) name = env;
  }
  if (name == "default") name = embed::kDefaultSentenceModel;
  if (name == "none") name.clear();
  return name;
}

// The options are copied but the store is held by reference, so it must outlive this object. `say`
// is called on the thread that calls start() and later on the worker, so it must bear both.
RecallByMeaning::RecallByMeaning(Store& store, const ServiceOptions& options,
                                 std::function<void(const std::string&)> say)
    : store_(store), options_(options), say_(std::move(say)) {}

RecallByMeaning::~RecallByMeaning() { stop(); }

// Settles on the caller's thread whether there is anything to load, and leaves the slow part to
// run(). Call it once: assigning to a thread that is still joinable ends the process.
void RecallByMeaning::start() {
  const std::string name = embeddingModelName(options_);
  if (name.empty() && options_.embeddingModelDir.empty()) {
    say_("recall by words only: no embedding model named (--embedding-model default adds recall by meaning, in "
         "any language, with " +
         std::string(embed::kDefaultSentenceModel) + ")");
    return;
  }
  if (!name.empty() && !embed::isModelName(name)) {
    say_("recall by words only: \"" + name + "\" is no model name (owner/name)");
    return;
  }
  thread_ = std::thread([this] { run(); });
}

// The flag is set before the join so that run() can see it and return early. The joinable() test
// lets this be called again, or after a start() that launched no thread. The flag is never
// cleared, so the object does not start afresh.
void RecallByMeaning::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void RecallByMeaning::run() {
  embed::useOneBlasThread();
  embed::HubSettings hub;
  hub.cancelled = [this] { return stopping_.load(); };
  std::string name = embeddingModelName(options_);
  std::string folder = options_.embeddingModelDir;
  if (folder.empty()) {
    if (auto error = embed::fetchModel(name, embed::kSentenceModelFiles, hub, folder); !error.empty()) {
      // A fetch that fails because stop() was called is no news to report.
      if (!stopping_) say_("recall by words only: cannot fetch the embedding model " + name + ": " + error);
      return;
    }
  } else {
    // The name in the options gives way to the folder's, since vectors are found again by model
    // name.
    name = nameOfFolder(folder);
  }
  if (stopping_) return;
  embed::SentenceModel model;
  if (auto error = embed::openSentenceModel(folder, name, model); !error.empty()) {
    say_("recall by words only: cannot read the embedding model: " + error);
    return;
  }
  auto embedder = std::make_shared<SentenceEmbedder>(std::move(model));

  SemanticSettings settings;
  settings.embedder = embedder;
  settings.threads = options_.embeddingThreads;
  settings.say = say_;
  // After a change of model, the one used before serves until every memory has the new one's
  // vector, if it is at hand without the network.
  std::vector<VectorModelCount> counts;
  std::int64_t memories = 0;
  if (vectorModels(store_, counts, memories).empty()) {
    for (const auto& c : counts) {
      // A model whose name is not owner/name cannot be asked of the hub, so its vectors are passed
      // over here, neither used nor dropped.
      if (c.model == name || !embed::isModelName(c.model)) continue;
      embed::HubSettings offline = hub;
      offline.offline = true;
      std::string before;
      embed::SentenceModel previous;
      if (embed::fetchModel(c.model, embed::kSentenceModelFiles, offline, before).empty() &&
          embed::openSentenceModel(before, c.model, previous).empty()) {
        settings.previous = std::make_shared<SentenceEmbedder>(std::move(previous));
        say_("the vectors of " + c.model + " answer until every memory has one of " + name);
      } else {
        // Nothing can read them any more: they go.
        dropVectors(store_, c.model);
      }
      // One earlier model is enough: the first that passes the test above is handled and the rest
      // of the counts are left alone.
      break;
    }
  }
  const std::string rerankerName = options_.reranker == "default" ? embed::kDefaultReranker : options_.reranker;
  if (!rerankerName.empty() || !options_.rerankerDir.empty()) {
    std::string rerankerFolder = options_.rerankerDir;
    std::string error;
    if (rerankerFolder.empty()) error = embed::fetchModel(rerankerName, embed::kRerankerFiles, hub, rerankerFolder);
    embed::Reranker reranker;
    if (error.empty()) {
      // Here a given name wins even with a folder, unlike the sentence model's. The folder's name
      // serves only when no reranker is named.
      error = embed::openReranker(rerankerFolder, rerankerName.empty() ? nameOfFolder(rerankerFolder) : rerankerName,
                                  reranker);
    }
    if (error.empty()) {
      settings.reranker = std::make_shared<CrossEncoderReranker>(std::move(reranker));
    } else {
      // Without a reranker the pointer in the settings stays null and recall by meaning starts all
      // the same.
      say_("no reranking: " + error);
    }
  }
  if (stopping_) return;
  const std::size_t weights = embedder->layerBytes();
  if (auto error = startSemantic(store_, std::move(settings)); !error.empty()) {
    say_("recall by words only: " + error);
    return;
  }
  const SemanticState state = semanticState(store_);
  // snprintf cuts the text at 399 characters and the terminator, so a long model name shortens the
  // line. Megabytes are decimal: 470,000,000 bytes print as 470.
  char line[400];
  std::snprintf(line, sizeof line,
                "recall by meaning and by words, fused: %s (%d dimensions, %.0f MB of weights in memory), %lld "
                "memories' vectors read%s",
                name.c_str(), embedder->dimensions(), static_cast<double>(weights) / 1e6,
                static_cast<long long>(state.vectors), settings.reranker ? ", reranked" : "");
  say_(line);
}

}  // namespace service
