// The BERT encoder (encoder.h): safetensors read through a memory map, the layers' weights
// copied out of it once, each layer's products by the BLAS library's sgemm.
#include "service/embed/encoder.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#if defined(__APPLE__)
#include <Accelerate/Accelerate.h>
#else
#include <cblas.h>
#endif

#if !defined(__APPLE__)
// An OpenBLAS call, not part of the standard CBLAS interface, so builds for other platforms than
// Apple's must link with OpenBLAS.
extern "C" void openblas_set_num_threads(int);
#endif

namespace service::embed {

namespace {

// A file mapped for reading, unmapped when it goes.
struct MappedFile {
  // Null while nothing is mapped, which is how the destructor knows whether there is anything to
  // unmap.
  const unsigned char* data = nullptr;
  std::size_t size = 0;

  MappedFile() = default;
  // A copy would unmap the same pages a second time, so the mapping has exactly one owner.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (data != nullptr) munmap(const_cast<unsigned char*>(data), size);
  }

  // Returns an empty string on success and a sentence on failure; loadEncoder puts its own prefix
  // before it.
  std::string open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
    struct stat st {};
    // The first 8 bytes hold the header's length, which loadEncoder reads without checking the
    // size again.
    if (fstat(fd, &st) != 0 || st.st_size < 8) {
      ::close(fd);
      return path + " is too short to hold weights";
    }
    // The mapping stays valid after the descriptor is closed, so the descriptor is not kept.
    void* mapped = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) return "cannot map " + path + ": " + std::strerror(errno);
    data = static_cast<const unsigned char*>(mapped);
    size = static_cast<std::size_t>(st.st_size);
    return {};
  }
};

// A tensor as the file holds it. The bytes point into the mapping and are not owned, so a view
// must not outlive its MappedFile.
struct TensorView {
  const unsigned char* bytes = nullptr;
  std::vector<std::int64_t> shape;
  std::string dtype;
  // The product of the dimensions; an empty shape gives 1, as for a scalar.
  std::size_t count() const {
    std::size_t n = 1;
    for (const auto d : shape) n *= static_cast<std::size_t>(d);
    return n;
  }
};

struct Linear {
  std::vector<float> weight;  // [out, in], row after row
  std::vector<float> bias;    // [out]
  int in = 0;
  int out = 0;
};

// Per-column factors (gamma) and offsets (beta) that layerNorm applies once a row has been brought
// to mean 0 and variance 1.
struct Norm {
  std::vector<float> gamma;
  std::vector<float> beta;
};

struct Layer {
  // One product yields all three for a token, side by side in a row of 3 * hidden floats: query at
  // 0, key at hidden, value at 2 * hidden. Encoder::Impl::run relies on that order.
  Linear qkv;  // query, key and value stacked: [3 * hidden, hidden]
  Linear attentionOut;
  Norm attentionNorm;
  Linear intermediate;
  Linear output;
  Norm outputNorm;
};

// A few threads that share one product of a short sequence (a question): its cost is reading
// the weights, which one core reads at a fraction of the memory's speed, so each thread reads
// its own rows of them. One product at a time; a caller that finds them busy works alone.
class ProductPool {
 public:
  // Built at the first short product. At most four threads, the caller's included;
  // hardware_concurrency may return 0 when it does not know, hence the lower limit of 1.
  static ProductPool& shared() {
    static ProductPool pool(std::min(4U, std::max(1U, std::thread::hardware_concurrency())));
    return pool;
  }
  // Runs part(i) for i in [0, parts) on the pool's threads and this one; false when busy.
  bool run(int parts, const std::function<void(int)>& part) {
    // Held until the product is done. It is only tried, never waited for, so a second caller gets
    // false before any part has run and can do the whole product itself.
    std::unique_lock busy(busy_, std::try_to_lock);
    if (!busy.owns_lock() || workers_.empty()) return false;
    std::uint64_t generation = 0;
    {
      // The whole description of the product changes under one lock together with its generation,
      // so a waking thread cannot see the new generation with the old part or counts.
      std::lock_guard lock(mutex_);
      part_ = &part;
      parts_ = parts;
      next_ = 0;
      left_ = parts;
      generation = ++generation_;
    }
    wake_.notify_all();
    // The caller takes parts like any worker, so the product gets done even if no worker wakes in
    // time.
    for (int i = take(generation); i >= 0; i = take(generation)) finish(part, i);
    std::unique_lock lock(mutex_);
    // Parts may still be running on workers when none is left to take. Returning before left_
    // reaches 0 would destroy the caller's function while they use it.
    done_.wait(lock, [&] { return left_ == 0; });
    part_ = nullptr;
    return true;
  }
  int threads() const { return static_cast<int>(workers_.size()) + 1; }
  ~ProductPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& w : workers_) w.join();
  }

 private:
  // Starts at 1 because the calling thread is one of the count: 4 gives three workers, and 1 gives
  // none, in which case run always returns false.
  explicit ProductPool(unsigned count) {
    for (unsigned i = 1; i < count; ++i) workers_.emplace_back([this] { work(); });
  }
  // The next part of the product of `generation`; -1 when none is left, or that product is
  // done (a thread late for one must not take a part of the next one with the first's work).
  int take(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation != generation_ || part_ == nullptr) return -1;
    return next_ < parts_ ? next_++ : -1;
  }
  void finish(const std::function<void(int)>& part, int i) {
    // Runs outside the lock so that parts overlap in time; only the countdown is locked. The
    // thread that brings it to 0 wakes the caller waiting in run.
    part(i);
    std::lock_guard lock(mutex_);
    if (--left_ == 0) done_.notify_all();
  }
  void work() {
    std::uint64_t seen = 0;
    for (;;) {
      const std::function<void(int)>* part = nullptr;
      {
        std::unique_lock lock(mutex_);
        // Comparing generations instead of trusting the notification alone means a product
        // announced while this thread was still working is not missed.
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        part = part_;
      }
      // The product was finished, and its pointer cleared, before this thread woke.
      if (part == nullptr) continue;
      // The pointer is followed only after take has handed out a part. That part keeps left_ above
      // 0, so run has not returned and the function still exists.
      for (int i = take(seen); i >= 0; i = take(seen)) finish(*part, i);
    }
  }

  // Serialises whole products, while mutex_ is held only briefly to guard the fields that describe
  // the current one.
  std::mutex busy_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(int)>* part_ = nullptr;
  int parts_ = 0;
  int next_ = 0;
  // Parts not yet finished, as opposed to next_, which counts those handed out; a product is over
  // when this is 0, not when next_ reaches parts_.
  int left_ = 0;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// Sequences at most this long share their products among the pool's threads.
constexpr int kSharedProductTokens = 24;

// y[n, out] = x[n, in] W^T + b
void apply(const Linear& l, const float* x, int n, float* y) {
  // Each output row starts as the bias, and the products below add to it because their beta is 1.
  for (int r = 0; r < n; ++r) std::memcpy(y + static_cast<std::size_t>(r) * l.out, l.bias.data(), sizeof(float) * l.out);
  // Computes output columns first to first + count from the same rows of the weight. Calls for
  // separate ranges write separate columns of y, so they can run at once without a lock.
  const auto rows = [&](int first, int count) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, count, l.in, 1.0f, x, l.in,
                l.weight.data() + static_cast<std::size_t>(first) * l.in, l.in, 1.0f, y + first, l.out);
  };
  if (n <= kSharedProductTokens) {
    ProductPool& pool = ProductPool::shared();
    const int parts = pool.threads();
    // Splits only when each thread gets an equal multiple of 16 columns. With 4 threads, 1152
    // outputs give 288 each, while a classifier's single output stays on this thread.
    if (parts > 1 && l.out % (parts * 16) == 0) {
      const int each = l.out / parts;
      // When the pool is busy nothing has been added to y yet, so falling through to the full
      // product below does not count any part twice.
      if (pool.run(parts, [&](int part) { rows(part * each, each); })) return;
    }
  }
  rows(0, l.out);
}

// Normalises each row by itself, in place. Sums are kept in double, and eps under the root keeps
// the divisor above 0 when all values of a row are equal.
void layerNorm(float* x, int n, int width, const Norm& norm, float eps) {
  for (int r = 0; r < n; ++r) {
    float* row = x + static_cast<std::size_t>(r) * width;
    double mean = 0;
    for (int i = 0; i < width; ++i) mean += row[i];
    mean /= width;
    double variance = 0;
    for (int i = 0; i < width; ++i) variance += (row[i] - mean) * (row[i] - mean);
    variance /= width;
    const auto scale = static_cast<float>(1.0 / std::sqrt(variance + eps));
    const auto m = static_cast<float>(mean);
    for (int i = 0; i < width; ++i) row[i] = (row[i] - m) * scale * norm.gamma[i] + norm.beta[i];
  }
}

// The exact form through erf, not the tanh approximation. It gives 0 at 0, nears x for large
// positive x and nears 0 for large negative x.
float gelu(float x) { return 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f)); }

}  // namespace

struct Encoder::Impl {
  EncoderShape shape;
  // Has to live as long as words, which points into it; every lookup of a word row reads these
  // pages.
  MappedFile file;
  TensorView words;  // [vocabulary, hidden], read in place
  std::vector<float> positions;
  // One row of hidden floats per token type; the number of rows is taken from the weights, and run
  // derives it from the size.
  std::vector<float> typeRows;
  Norm embeddingNorm;
  std::vector<Layer> layers;
  // This and the classifier are filled only when the weights hold a classifier, which
  // shape.classifier records.
  Linear pooler;
  Linear classifier;

  void wordRow(std::int32_t id, float* out) const {
    const int h = shape.hidden;
    // An id outside the table reads row 0 instead of memory beyond the mapping. The copy by memcpy
    // also works when the file's header leaves the floats unaligned.
    if (id < 0 || id >= shape.vocabulary) id = 0;
    std::memcpy(out, words.bytes + static_cast<std::size_t>(id) * h * sizeof(float), sizeof(float) * h);
  }

  void run(const std::vector<std::int32_t>& ids, const std::vector<std::int32_t>& types, std::vector<float>& x) const {
    const int h = shape.hidden;
    // Tokens past the last position row are dropped, so the result may have fewer rows than ids
    // has entries.
    const int n = static_cast<int>(std::min<std::size_t>(ids.size(), static_cast<std::size_t>(shape.positions)));
    const int heads = shape.heads;
    const int dh = h / heads;
    x.assign(static_cast<std::size_t>(n) * h, 0.0f);
    const int typeCount = static_cast<int>(typeRows.size() / static_cast<std::size_t>(h));
    for (int i = 0; i < n; ++i) {
      float* row = x.data() + static_cast<std::size_t>(i) * h;
      wordRow(ids[static_cast<std::size_t>(i)], row);
      // No types means type 0 for every token. Otherwise types needs an entry for each token used,
      // and values are clamped to the rows there are: with two rows, 5 becomes 1.
      const int type = types.empty() ? 0 : std::clamp(types[static_cast<std::size_t>(i)], 0, typeCount - 1);
      const float* p = positions.data() + static_cast<std::size_t>(i) * h;
      const float* t = typeRows.data() + static_cast<std::size_t>(type) * h;
      for (int j = 0; j < h; ++j) row[j] += p[j] + t[j];
    }
    layerNorm(x.data(), n, h, embeddingNorm, shape.layerNormEps);
    // These buffers are allocated once and reused by every layer; each step overwrites what the
    // layer before left in them.
    std::vector<float> qkv(static_cast<std::size_t>(n) * 3 * h);
    std::vector<float> context(static_cast<std::size_t>(n) * h);
    std::vector<float> scores(static_cast<std::size_t>(n) * n);
    std::vector<float> attended(static_cast<std::size_t>(n) * h);
    std::vector<float> inter(static_cast<std::size_t>(n) * shape.intermediate);
    std::vector<float> out(static_cast<std::size_t>(n) * h);
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    for (const Layer& layer : layers) {
      apply(layer.qkv, x.data(), n, qkv.data());
      for (int head = 0; head < heads; ++head) {
        // With hidden 384 and heads of width 32, head 2 begins at 64 for the query, 448 for the
        // key and 832 for the value. The next token's entry lies 3 * h floats further on.
        const float* q = qkv.data() + head * dh;
        const float* k = qkv.data() + h + head * dh;
        const float* v = qkv.data() + 2 * h + head * dh;
        if (n <= kSharedProductTokens) {
          // a question's few tokens: plain loops cost less than the library's calls
          for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) {
              const float* qr = q + static_cast<std::size_t>(r) * 3 * h;
              const float* kc = k + static_cast<std::size_t>(c) * 3 * h;
              float dot = 0;
              for (int d = 0; d < dh; ++d) dot += qr[d] * kc[d];
              scores[static_cast<std::size_t>(r) * n + c] = dot * scale;
            }
          }
        } else {
          // The stride of 3 * h steps over the other heads and the other two parts, so nothing is
          // copied out first. Beta 0 discards the scores of the previous head.
          cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, n, dh, scale, q, 3 * h, k, 3 * h, 0.0f,
                      scores.data(), n);
        }
        for (int r = 0; r < n; ++r) {
          float* s = scores.data() + static_cast<std::size_t>(r) * n;
          // Taking off the largest score makes the greatest exponent 0, so exp cannot overflow and
          // the sum is at least 1. Scores 1000 and 999 become 1 and 0.368, then weights of about
          // 0.731 and 0.269. No mask is applied: every token attends to all n.
          const float top = *std::max_element(s, s + n);
          float sum = 0;
          for (int c = 0; c < n; ++c) {
            s[c] = std::exp(s[c] - top);
            sum += s[c];
          }
          const float inv = 1.0f / sum;
          for (int c = 0; c < n; ++c) s[c] *= inv;
        }
        if (n <= kSharedProductTokens) {
          for (int r = 0; r < n; ++r) {
            // Each head fills its own dh columns of a context row, so the heads stand joined, in
            // order, when the loop over them ends.
            float* mixed = context.data() + static_cast<std::size_t>(r) * h + head * dh;
            std::fill(mixed, mixed + dh, 0.0f);
            for (int c = 0; c < n; ++c) {
              const float weight = scores[static_cast<std::size_t>(r) * n + c];
              const float* vc = v + static_cast<std::size_t>(c) * 3 * h;
              for (int d = 0; d < dh; ++d) mixed[d] += weight * vc[d];
            }
          }
        } else {
          cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, dh, n, 1.0f, scores.data(), n, v, 3 * h, 0.0f,
                      context.data() + head * dh, h);
        }
      }
      apply(layer.attentionOut, context.data(), n, attended.data());
      // The layer's input is added back before normalising, so x must stay unchanged until here.
      for (std::size_t i = 0; i < x.size(); ++i) attended[i] += x[i];
      layerNorm(attended.data(), n, h, layer.attentionNorm, shape.layerNormEps);
      apply(layer.intermediate, attended.data(), n, inter.data());
      for (auto& value : inter) value = gelu(value);
      apply(layer.output, inter.data(), n, out.data());
      // The second sum adds the normalised attention result, not the layer's input.
      for (std::size_t i = 0; i < out.size(); ++i) out[i] += attended[i];
      layerNorm(out.data(), n, h, layer.outputNorm, shape.layerNormEps);
      // The layer's result becomes the next one's input without a copy. The old input's storage
      // turns into out, which is fully overwritten before it is read.
      x.swap(out);
    }
  }
};

// The special members are defaulted after Impl's definition, where the type is complete and can be
// destroyed.
Encoder::Encoder() = default;
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

const EncoderShape& Encoder::shape() const {
  // A lasting default shape, so that the returned reference is valid even when no model is loaded.
  static const EncoderShape none;
  return impl_ ? impl_->shape : none;
}

void Encoder::run(const std::vector<std::int32_t>& ids, const std::vector<std::int32_t>& types,
                  std::vector<float>& states) const {
  // Cleared first, so empty states mean that no model is loaded or that there were no ids;
  // meanPooled tests for just that.
  states.clear();
  if (impl_ && !ids.empty()) impl_->run(ids, types, states);
}

std::vector<float> Encoder::meanPooled(const std::vector<std::int32_t>& ids) const {
  std::vector<float> states;
  run(ids, {}, states);
  const int h = shape().hidden;
  std::vector<float> mean(static_cast<std::size_t>(h), 0.0f);
  if (states.empty()) return mean;
  const std::size_t n = states.size() / static_cast<std::size_t>(h);
  // The rows are summed but not divided by their number, since scaling to length 1 cancels that
  // factor. Rows (1, 2) and (2, 2) sum to (3, 4), of length 5, and give (0.6, 0.8), as their mean
  // would.
  for (std::size_t r = 0; r < n; ++r) {
    for (int j = 0; j < h; ++j) mean[static_cast<std::size_t>(j)] += states[r * static_cast<std::size_t>(h) + j];
  }
  double norm = 0;
  for (const float v : mean) norm += static_cast<double>(v) * v;
  // A sum of length 0 stays all zeros instead of being divided by 0.
  const auto inv = static_cast<float>(norm > 0 ? 1.0 / std::sqrt(norm) : 0.0);
  for (auto& v : mean) v *= inv;
  return mean;
}

// Returns the classifier's raw output, with no squashing to a range. It is also 0 without a model,
// a classifier or ids, so a caller that must tell these apart has to look at the shape.
float Encoder::classify(const std::vector<std::int32_t>& ids, const std::vector<std::int32_t>& types) const {
  if (!impl_ || !impl_->shape.classifier || ids.empty()) return 0;
  std::vector<float> states;
  run(ids, types, states);
  std::vector<float> pooled(static_cast<std::size_t>(impl_->shape.hidden));
  // A count of 1 passes only the first row on: the score rests on the first token's final state.
  apply(impl_->pooler, states.data(), 1, pooled.data());
  for (auto& v : pooled) v = std::tanh(v);
  float score = 0;
  // Writing to a single float fits because loadEncoder accepts only a classifier of shape [1,
  // hidden].
  apply(impl_->classifier, pooled.data(), 1, &score);
  return score;
}

// Counts the position and type rows and the layers' weight matrices. Biases, norms, the pooler,
// the classifier and the word table, which stays in the mapping, are left out.
std::size_t Encoder::layerBytes() const {
  if (!impl_) return 0;
  std::size_t floats = impl_->positions.size() + impl_->typeRows.size();
  for (const Layer& l : impl_->layers) {
    floats += l.qkv.weight.size() + l.attentionOut.weight.size() + l.intermediate.weight.size() + l.output.weight.size();
  }
  return floats * sizeof(float);
}

// Sets OpenBLAS to one thread for the whole process, so ProductPool's parts do not each start more
// threads inside the library. On Apple platforms it does nothing.
void useOneBlasThread() {
#if !defined(__APPLE__)
  openblas_set_num_threads(1);
#endif
}

// Returns an empty string on success, else a sentence. Everything is built in a separate Impl, so
// a failed load leaves out as it was.
std::string loadEncoder(const std::string& folder, Encoder& out) {
  using nlohmann::json;
  auto impl = std::make_unique<Encoder::Impl>();
  EncoderShape& shape = impl->shape;
  try {
    std::ifstream configFile(folder + "/config.json");
    if (!configFile) return "encoder: cannot read " + folder + "/config.json";
    const json config = json::parse(configFile);
    shape.hidden = config.at("hidden_size").get<int>();
    shape.layers = config.at("num_hidden_layers").get<int>();
    shape.heads = config.at("num_attention_heads").get<int>();
    shape.intermediate = config.at("intermediate_size").get<int>();
    shape.positions = config.value("max_position_embeddings", 512);
    shape.layerNormEps = config.value("layer_norm_eps", 1e-12f);
    const std::string act = config.value("hidden_act", "gelu");
    if (act != "gelu") return "encoder: activation " + act + " is not supported";
    const std::string type = config.value("model_type", "bert");
    if (type != "bert") return "encoder: model type " + type + " is not supported (BERT's is)";
    // Rules out a zero divisor and heads that do not fill the hidden width exactly, on which run's
    // offsets depend.
    if (shape.hidden <= 0 || shape.heads <= 0 || shape.hidden % shape.heads != 0 || shape.layers <= 0) {
      return "encoder: config.json gives an impossible shape";
    }

    const std::string weightsPath = folder + "/model.safetensors";
    if (auto error = impl->file.open(weightsPath); !error.empty()) return "encoder: " + error;
    std::uint64_t headerBytes = 0;
    // The length is little-endian, so reading starts with the highest byte. Bytes 10 02 followed
    // by six zeros give 0x210, or 528.
    for (int i = 7; i >= 0; --i) headerBytes = (headerBytes << 8) | impl->file.data[i];
    // Subtracting from the file size, known to be at least 8, cannot wrap, whereas adding 8 to an
    // arbitrary length could.
    if (headerBytes > impl->file.size - 8) return "encoder: " + weightsPath + " has a damaged header";
    const json header = json::parse(impl->file.data + 8, impl->file.data + 8 + headerBytes);
    // Tensor offsets count from here, the first byte after the header, and not from the start of
    // the file.
    const unsigned char* base = impl->file.data + 8 + headerBytes;
    const std::size_t dataBytes = impl->file.size - 8 - headerBytes;
    std::map<std::string, TensorView> tensors;
    std::string prefix;
    for (const auto& [name, entry] : header.items()) {
      if (name == "__metadata__") continue;
      TensorView view;
      view.dtype = entry.at("dtype").get<std::string>();
      view.shape = entry.at("shape").get<std::vector<std::int64_t>>();
      const auto offsets = entry.at("data_offsets").get<std::vector<std::uint64_t>>();
      if (offsets.size() != 2 || offsets[0] > offsets[1] || offsets[1] > dataBytes) {
        return "encoder: tensor " + name + " lies outside the file";
      }
      view.bytes = base + offsets[0];
      // The later copies take count() * 4 bytes and rely on this match to stay within the tensor.
      // Other types are let through here, as find refuses them if they are asked for.
      if (view.dtype == "F32" && view.count() * 4 != offsets[1] - offsets[0]) {
        return "encoder: tensor " + name + " has the wrong size";
      }
      const std::string words = "embeddings.word_embeddings.weight";
      if (name.size() >= words.size() && name.compare(name.size() - words.size(), words.size(), words) == 0) {
        // Finds out what the file puts before the names: bert.embeddings.word_embeddings.weight
        // gives the prefix "bert.", and a bare name gives an empty one.
        prefix = name.substr(0, name.size() - words.size());
      }
      tensors.emplace(name, std::move(view));
    }
    const auto find = [&](const std::string& name, std::vector<std::int64_t> shapeWanted,
                          const TensorView*& view) -> std::string {
      const auto it = tensors.find(prefix + name);
      const auto bare = tensors.find(name);
      // The prefixed name wins, and the bare one serves tensors that stand outside the prefix, as
      // a classifier may. The view handed back points into tensors, so it is good only during the
      // load.
      const auto& chosen = it != tensors.end() ? it : bare;
      if (chosen == tensors.end()) return "encoder: the weights lack " + name;
      if (chosen->second.dtype != "F32") return "encoder: " + name + " is " + chosen->second.dtype + ", not F32";
      if (chosen->second.shape != shapeWanted) return "encoder: " + name + " has another shape than config.json says";
      view = &chosen->second;
      return {};
    };
    const auto copy = [&](const std::string& name, std::vector<std::int64_t> shapeWanted,
                          std::vector<float>& into) -> std::string {
      const TensorView* view = nullptr;
      if (auto error = find(name, std::move(shapeWanted), view); !error.empty()) return error;
      into.resize(view->count());
      std::memcpy(into.data(), view->bytes, view->count() * sizeof(float));
      return {};
    };
    const std::int64_t h = shape.hidden;
    const std::int64_t inter = shape.intermediate;
    const auto linear = [&](const std::string& name, std::int64_t outDim, std::int64_t inDim, Linear& l) {
      l.in = static_cast<int>(inDim);
      l.out = static_cast<int>(outDim);
      if (auto error = copy(name + ".weight", {outDim, inDim}, l.weight); !error.empty()) return error;
      return copy(name + ".bias", {outDim}, l.bias);
    };
    const auto norm = [&](const std::string& name, Norm& n) {
      if (auto error = copy(name + ".weight", {h}, n.gamma); !error.empty()) return error;
      return copy(name + ".bias", {h}, n.beta);
    };

    // Looked up without find because the number of rows is not known beforehand: it is read from
    // the weights and becomes the vocabulary that wordRow checks ids against.
    const auto wordsIt = tensors.find(prefix + "embeddings.word_embeddings.weight");
    if (wordsIt == tensors.end() || wordsIt->second.dtype != "F32" || wordsIt->second.shape.size() != 2 ||
        wordsIt->second.shape[1] != h) {
      return "encoder: the weights lack F32 word embeddings of width " + std::to_string(h);
    }
    // Only the view is copied. The table itself stays in the mapping that impl->file keeps open.
    impl->words = wordsIt->second;
    shape.vocabulary = static_cast<int>(impl->words.shape[0]);
    std::string error;
    const TensorView* positions = nullptr;
    if (error = find("embeddings.position_embeddings.weight", {shape.positions, h}, positions); !error.empty()) {
      return error;
    }
    impl->positions.resize(positions->count());
    std::memcpy(impl->positions.data(), positions->bytes, positions->count() * sizeof(float));
    const auto typesIt = tensors.find(prefix + "embeddings.token_type_embeddings.weight");
    if (typesIt == tensors.end() || typesIt->second.shape.size() != 2 || typesIt->second.shape[1] != h ||
        typesIt->second.dtype != "F32") {
      return "encoder: the weights lack the token type embeddings";
    }
    impl->typeRows.resize(typesIt->second.count());
    std::memcpy(impl->typeRows.data(), typesIt->second.bytes, typesIt->second.count() * sizeof(float));
    if (error = norm("embeddings.LayerNorm", impl->embeddingNorm); !error.empty()) return error;
    impl->layers.resize(static_cast<std::size_t>(shape.layers));
    for (int i = 0; i < shape.layers; ++i) {
      Layer& layer = impl->layers[static_cast<std::size_t>(i)];
      const std::string at = "encoder.layer." + std::to_string(i) + ".";
      Linear q, k, v;
      if (error = linear(at + "attention.self.query", h, h, q); !error.empty()) return error;
      if (error = linear(at + "attention.self.key", h, h, k); !error.empty()) return error;
      if (error = linear(at + "attention.self.value", h, h, v); !error.empty()) return error;
      layer.qkv.in = static_cast<int>(h);
      layer.qkv.out = static_cast<int>(3 * h);
      // Weights are stored row after row, so appending whole matrices stacks their outputs. The
      // order query, key, value sets the offsets 0, h and 2 * h that run reads at.
      for (const Linear* part : {&q, &k, &v}) {
        layer.qkv.weight.insert(layer.qkv.weight.end(), part->weight.begin(), part->weight.end());
        layer.qkv.bias.insert(layer.qkv.bias.end(), part->bias.begin(), part->bias.end());
      }
      if (error = linear(at + "attention.output.dense", h, h, layer.attentionOut); !error.empty()) return error;
      if (error = norm(at + "attention.output.LayerNorm", layer.attentionNorm); !error.empty()) return error;
      if (error = linear(at + "intermediate.dense", inter, h, layer.intermediate); !error.empty()) return error;
      if (error = linear(at + "output.dense", h, inter, layer.output); !error.empty()) return error;
      if (error = norm(at + "output.LayerNorm", layer.outputNorm); !error.empty()) return error;
    }
    // The classifier is optional, but once present it must have one output and come with a pooler,
    // or the load fails.
    if (tensors.count("classifier.weight") != 0) {
      const TensorView* classifier = nullptr;
      if (error = find("classifier.weight", {1, h}, classifier); !error.empty()) return error;
      if (error = linear("pooler.dense", h, h, impl->pooler); !error.empty()) return error;
      if (error = linear("classifier", 1, h, impl->classifier); !error.empty()) return error;
      shape.classifier = true;
    }
  } catch (const std::exception& e) {
    // Missing keys, wrong JSON types and failed allocations arrive here as exceptions and become a
    // returned sentence like the other errors.
    return std::string("encoder: cannot read the model in ") + folder + ": " + e.what();
  }
  // Reached only when every tensor has been found and checked, so an encoder never holds half a
  // model.
  out.impl_ = std::move(impl);
  return {};
}

}  // namespace service::embed
