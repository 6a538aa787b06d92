// The sentence model and the reranker (model.h).
#include "service/embed/model.h"

#include <fstream>
#include <nlohmann/json.hpp>

namespace service::embed {

namespace {

// The JSON file at `path`; null when there is none.
nlohmann::json readJson(const std::string& path) {
  std::ifstream in(path);
  if (!in) return nullptr;
  try {
    return nlohmann::json::parse(in);
  } catch (const std::exception&) {
    // A file that does not parse reads like an absent one; callers test is_object() and keep their
    // defaults in both cases.
    return nullptr;
  }
}

}  // namespace

std::vector<float> SentenceModel::embedPassage(std::string_view text) const {
  if (passagePrefix_.empty()) return encoder_.meanPooled(tokenizer_.encode(text, maxTokens_));
  // The prefix is encoded with the text and so uses up part of maxTokens_.
  return encoder_.meanPooled(tokenizer_.encode(passagePrefix_ + std::string(text), maxTokens_));
}

std::vector<float> SentenceModel::embedQuery(std::string_view text) const {
  if (queryPrefix_.empty()) return encoder_.meanPooled(tokenizer_.encode(text, maxTokens_));
  return encoder_.meanPooled(tokenizer_.encode(queryPrefix_ + std::string(text), maxTokens_));
}

std::string openSentenceModel(const std::string& folder, const std::string& name, SentenceModel& out) {
  // Built in a local and moved to `out` at the very end, so an error leaves the caller's model as
  // it was.
  SentenceModel model;
  model.name_ = name;
  const nlohmann::json pooling = readJson(folder + "/1_Pooling/config.json");
  // Both embed methods use meanPooled, so a folder that turns mean pooling off is refused. A
  // missing file or key counts as mean pooling.
  if (pooling.is_object() && !pooling.value("pooling_mode_mean_tokens", true)) {
    return "model " + name + ": only mean pooling is supported";
  }
  if (auto error = loadTokenizer(folder + "/tokenizer.json", model.tokenizer_); !error.empty()) {
    return "model " + name + ": " + error;
  }
  if (auto error = loadEncoder(folder, model.encoder_); !error.empty()) return "model " + name + ": " + error;
  const nlohmann::json sentence = readJson(folder + "/sentence_bert_config.json");
  std::size_t maxTokens = 512;
  if (sentence.is_object()) maxTokens = sentence.value("max_seq_length", maxTokens);
  // Needs the encoder loaded, since the position count caps the limit: 128 from the file with 512
  // positions gives 128, and without the file the smaller of 512 and the positions holds.
  model.maxTokens_ = std::min<std::size_t>(maxTokens, static_cast<std::size_t>(model.encoder_.shape().positions));
  // Matches "owner/e5-small" by the slash and a bare "e5-small" by its start.
  if (name.find("/e5-") != std::string::npos || name.rfind("e5-", 0) == 0) {
    model.queryPrefix_ = "query: ";
    model.passagePrefix_ = "passage: ";
  }
  out = std::move(model);
  return {};
}

float Reranker::score(std::string_view question, std::string_view text) const {
  const Tokens tokens = tokenizer_.encodePair(question, text, maxTokens_);
  return encoder_.classify(tokens.ids, tokens.types);
}

std::string openReranker(const std::string& folder, const std::string& name, Reranker& out) {
  Reranker model;
  model.name_ = name;
  if (auto error = loadTokenizer(folder + "/tokenizer.json", model.tokenizer_); !error.empty()) {
    return "reranker " + name + ": " + error;
  }
  if (auto error = loadEncoder(folder, model.encoder_); !error.empty()) return "reranker " + name + ": " + error;
  // The encoder loads without a classifier too, as for sentence models, so score()'s need for one
  // is checked here.
  if (!model.encoder_.shape().classifier) return "reranker " + name + ": the model has no classifier";
  // No sentence_bert_config.json is read for a reranker; the positions alone set the limit for
  // question and text together.
  model.maxTokens_ = static_cast<std::size_t>(model.encoder_.shape().positions);
  out = std::move(model);
  return {};
}

}  // namespace service::embed
