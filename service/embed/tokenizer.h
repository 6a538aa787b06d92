// The tokenizer of an embedding model, read from its tokenizer.json: the two kinds the small
// sentence encoders use, each as the model's own tokenizer library runs it.
//   WordPiece  BERT's normalizer (control characters dropped, spaces around CJK ideographs,
//              accents stripped, lower case), split at spaces and punctuation, then the longest
//              piece of the vocabulary first ("##" before a piece inside a word)
//   Unigram    SentencePiece's precompiled character map (NFKC and its own fixes), split at
//              spaces with "▁" before each word, then the most likely pieces (Viterbi)
//
//   Tokenizer t;
//   if (auto error = loadTokenizer("…/tokenizer.json", t); !error.empty()) …
//   std::vector<std::int32_t> ids = t.encode("deploy steps", 128);  // [CLS] … [SEP], at most 128
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace service::embed {

/// A sequence for the encoder: its ids and, for a pair, which of the two each id belongs to.
struct Tokens {
  std::vector<std::int32_t> ids;
  std::vector<std::int32_t> types;  // 0 for the first text, 1 for the second (always 0 for one text)
};

class Tokenizer {
 public:
  Tokenizer();
  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  /// The ids of `text` between the model's start and end tokens, the text's cut to fit
  /// `maxTokens` in all.
  std::vector<std::int32_t> encode(std::string_view text, std::size_t maxTokens) const;
  /// The ids of `text` alone, without start or end tokens, and without a bound.
  std::vector<std::int32_t> pieces(std::string_view text) const;
  /// Two texts as one sequence for a cross-encoder: start, first, end, second, end; the longer
  /// of the two cut first until all fit `maxTokens`.
  Tokens encodePair(std::string_view first, std::string_view second, std::size_t maxTokens) const;
  /// The id of a piece of the vocabulary; -1 when it has none.
  std::int32_t idOf(std::string_view piece) const;
  /// "WordPiece" or "Unigram".
  const char* kind() const;

  struct Impl;

 private:
  friend std::string loadTokenizer(const std::string& path, Tokenizer& out);
  friend std::string parseTokenizer(std::string_view json, Tokenizer& out);
  std::unique_ptr<Impl> impl_;
};

/// Reads the tokenizer.json at `path` into `out`. Returns the error, empty on success.
std::string loadTokenizer(const std::string& path, Tokenizer& out);
/// The same from the file's text.
std::string parseTokenizer(std::string_view json, Tokenizer& out);

}  // namespace service::embed
