// A BERT encoder read from a model's folder (config.json, model.safetensors), run on the CPU
// with the BLAS library's matrix products, one sequence at a time: the sentence encoders
// (MiniLM, multilingual MiniLM, e5: a mean of the last layer's states) and the cross-encoders
// that rank a question and a text together (the pooler and a classifier over the first state).
//
// The weights stay in the file's memory map: the word embeddings, a large matrix for a
// multilingual vocabulary, are read only for the tokens met (what the process keeps resident is
// the layers and the rows used). Safe to run from many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace service::embed {

/// What the encoder's folder says of its shape.
struct EncoderShape {
  int hidden = 0;
  int layers = 0;
  int heads = 0;
  int intermediate = 0;
  int positions = 0;
  int vocabulary = 0;
  float layerNormEps = 1e-12f;
  bool classifier = false;  // a cross-encoder: pooler and one-output classifier present
};

class Encoder {
 public:
  Encoder();
  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  ~Encoder();

  const EncoderShape& shape() const;

  /// The last layer's states of one sequence, `ids.size()` rows of shape().hidden, into `states`
  /// (row after row). `types` may be empty (all 0).
  void run(const std::vector<std::int32_t>& ids, const std::vector<std::int32_t>& types,
           std::vector<float>& states) const;
  /// The mean of the last layer's states, scaled to length 1.
  std::vector<float> meanPooled(const std::vector<std::int32_t>& ids) const;
  /// A cross-encoder's score of one sequence (the classifier over the pooled first state).
  float classify(const std::vector<std::int32_t>& ids, const std::vector<std::int32_t>& types) const;

  /// Bytes of the weights the encoder holds apart from the word embeddings (those are mapped).
  std::size_t layerBytes() const;

  struct Impl;

 private:
  friend std::string loadEncoder(const std::string& folder, Encoder& out);
  std::unique_ptr<Impl> impl_;
};

/// Reads config.json and model.safetensors in `folder` into `out`. Returns the error, empty on
/// success.
std::string loadEncoder(const std::string& folder, Encoder& out);

/// How many threads the BLAS library itself runs per product: 1, since the service runs its
/// encodings side by side on threads of its own. Called once before the first encoding.
void useOneBlasThread();

}  // namespace service::embed
