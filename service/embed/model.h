// A sentence model (text to a vector of unit length whose dot product with another tells how
// near in meaning two texts are) and a reranker (a question and a text to one score), each made
// of a model folder's tokenizer and encoder.
//
//   SentenceModel model;
//   if (auto error = openSentenceModel(folder, "sentence-transformers/all-MiniLM-L6-v2", model); …
//   std::vector<float> v = model.embedPassage("Deploy steps for the staging server");
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/embed/encoder.h"
#include "service/embed/tokenizer.h"

namespace service::embed {

/// The sentence model the service uses when none is named: multilingual, so that a question in
/// one language finds a memory written in another.
inline constexpr const char* kDefaultSentenceModel = "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2";
/// The reranker the service knows.
inline constexpr const char* kDefaultReranker = "cross-encoder/ms-marco-MiniLM-L6-v2";

class SentenceModel {
 public:
  /// The model's name as the user gave it (owner/name, or the folder's name).
  const std::string& name() const { return name_; }
  int dimensions() const { return encoder_.shape().hidden; }
  std::size_t maxTokens() const { return maxTokens_; }
  /// A stored text and a question, each as the model was trained to read it (e5 models want
  /// "passage: " and "query: " before them; the others read both alike).
  std::vector<float> embedPassage(std::string_view text) const;
  std::vector<float> embedQuery(std::string_view text) const;
  /// Bytes of weights held in memory beside the mapped word embeddings.
  std::size_t layerBytes() const { return encoder_.layerBytes(); }
  const Tokenizer& tokenizer() const { return tokenizer_; }

 private:
  friend std::string openSentenceModel(const std::string& folder, const std::string& name, SentenceModel& out);
  std::string name_;
  Tokenizer tokenizer_;
  Encoder encoder_;
  std::size_t maxTokens_ = 128;
  std::string queryPrefix_;
  std::string passagePrefix_;
};

/// Reads the sentence model in `folder` (config.json, tokenizer.json, model.safetensors, and
/// sentence-transformers' sentence_bert_config.json and 1_Pooling/config.json when present),
/// named `name`. Returns the error, empty on success.
std::string openSentenceModel(const std::string& folder, const std::string& name, SentenceModel& out);

class Reranker {
 public:
  const std::string& name() const { return name_; }
  /// How well `text` answers `question`: higher is better (a logit, not bounded).
  float score(std::string_view question, std::string_view text) const;

 private:
  friend std::string openReranker(const std::string& folder, const std::string& name, Reranker& out);
  std::string name_;
  Tokenizer tokenizer_;
  Encoder encoder_;
  std::size_t maxTokens_ = 512;
};

/// Reads the cross-encoder in `folder`. Returns the error, empty on success.
std::string openReranker(const std::string& folder, const std::string& name, Reranker& out);

}  // namespace service::embed
