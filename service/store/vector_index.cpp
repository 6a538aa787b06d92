// The vectors in memory (vector_index.h): an exact scan, and hnswlib's graph past a size.
#include "service/store/vector_index.h"

// hnswlib's own vector code prefetches the entry after the last of a list of links (reading
// past its end); without it the graph measures its distances with ours (dotDistance).
#define NO_MANUAL_VECTORIZATION
#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace service {

namespace {

float dot(const float* a, const float* b, int n);

// 1 - the dot product of two unit vectors: what the graph orders by (hnswlib's distance space).
float dotDistance(const void* a, const void* b, const void* dimensions) {
  return 1.0f - dot(static_cast<const float*>(a), static_cast<const float*>(b),
                    static_cast<int>(*static_cast<const std::size_t*>(dimensions)));
}

class DotSpace final : public hnswlib::SpaceInterface<float> {
 public:
  explicit DotSpace(std::size_t dimensions) : dimensions_(dimensions) {}
  std::size_t get_data_size() override { return dimensions_ * sizeof(float); }
  hnswlib::DISTFUNC<float> get_dist_func() override { return dotDistance; }
  void* get_dist_func_param() override { return &dimensions_; }

 private:
  std::size_t dimensions_;
};

}  // namespace

struct VectorIndex::Graph {
  DotSpace space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> hnsw;
  std::size_t capacity = 0;

  explicit Graph(int dimensions) : space(static_cast<std::size_t>(dimensions)) {}
};

namespace {

float dot(const float* a, const float* b, int n) {
  // four sums side by side, which the compiler keeps in vector registers
  float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
  }
  for (; i < n; ++i) s0 += a[i] * b[i];
  return (s0 + s1) + (s2 + s3);
}

bool nearer(const Nearness& a, const Nearness& b) {
  return a.similarity != b.similarity ? a.similarity > b.similarity : a.id > b.id;
}

// Keeps the k nearest of what it is offered.
class Best {
 public:
  explicit Best(std::size_t k) : k_(k) {}
  void offer(std::int64_t id, float similarity) {
    if (k_ == 0) return;
    if (heap_.size() < k_) {
      heap_.push_back({id, similarity});
      std::push_heap(heap_.begin(), heap_.end(), nearer);
    } else if (nearer({id, similarity}, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), nearer);
      heap_.back() = {id, similarity};
      std::push_heap(heap_.begin(), heap_.end(), nearer);
    }
  }
  std::vector<Nearness> take() {
    std::sort(heap_.begin(), heap_.end(), nearer);
    return std::move(heap_);
  }

 private:
  std::size_t k_;
  std::vector<Nearness> heap_;  // the farthest kept on top
};

}  // namespace

VectorIndex::VectorIndex(int dimensions, VectorIndexSettings settings)
    : dimensions_(dimensions), settings_(settings) {}

VectorIndex::~VectorIndex() = default;

std::size_t VectorIndex::store(std::int64_t id, const std::vector<float>& vector) {
  if (const auto it = slots_.find(id); it != slots_.end()) {
    std::copy(vector.begin(), vector.end(), values_.begin() + static_cast<std::ptrdiff_t>(it->second * vector.size()));
    return it->second;
  }
  const std::size_t slot = ids_.size();
  ids_.push_back(id);
  values_.insert(values_.end(), vector.begin(), vector.end());
  slots_.emplace(id, slot);
  return slot;
}

void VectorIndex::put(std::int64_t id, const std::vector<float>& vector) {
  putMany({{id, &vector}});
}

void VectorIndex::putMany(const std::vector<std::pair<std::int64_t, const std::vector<float>*>>& vectors) {
  std::unique_lock lock(mutex_);
  std::vector<std::size_t> slots;
  for (const auto& [id, vector] : vectors) {
    if (vector->size() != static_cast<std::size_t>(dimensions_)) continue;
    slots.push_back(store(id, *vector));
  }
  if (graph_) {
    addToGraph(slots);
  } else if (ids_.size() > settings_.exactUpTo) {
    buildGraph();
  }
}

namespace {

// Runs work(i) for i in [0, count) on every core.
void onEveryCore(std::size_t count, const std::function<void(std::size_t)>& work) {
  const std::size_t threads = std::min<std::size_t>(std::max(1U, std::thread::hardware_concurrency()), count);
  if (threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < count; i = next++) work(i);
    });
  }
  for (auto& w : workers) w.join();
}

}  // namespace

void VectorIndex::addToGraph(std::vector<std::size_t> slots) {
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());  // a label once at a time
  if (slots.empty()) return;
  const std::size_t highest = *std::max_element(slots.begin(), slots.end());
  if (highest >= graph_->capacity) {
    graph_->capacity = std::max<std::size_t>(graph_->capacity + graph_->capacity / 2, highest + 1);
    graph_->hnsw->resizeIndex(graph_->capacity);
  }
  // hnswlib's addPoint may run from many threads at once (and replaces a label it holds).
  onEveryCore(slots.size(), [&](std::size_t i) {
    graph_->hnsw->addPoint(values_.data() + slots[i] * static_cast<std::size_t>(dimensions_), slots[i]);
  });
}

void VectorIndex::buildGraph() {
  auto graph = std::make_unique<Graph>(dimensions_);
  graph->capacity = std::max<std::size_t>(ids_.size() + ids_.size() / 4, 1024);
  graph->hnsw = std::make_unique<hnswlib::HierarchicalNSW<float>>(&graph->space, graph->capacity, settings_.links,
                                                                  settings_.buildBreadth, 100);
  graph->hnsw->setEf(settings_.searchBreadth);
  graph_ = std::move(graph);
  std::vector<std::size_t> slots(ids_.size());
  for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = i;
  addToGraph(slots);
}

std::vector<Nearness> VectorIndex::exactNearest(const float* query, std::size_t k) const {
  Best best(k);
  const std::size_t count = ids_.size();
  for (std::size_t slot = 0; slot < count; ++slot) {
    best.offer(ids_[slot], dot(query, values_.data() + slot * static_cast<std::size_t>(dimensions_), dimensions_));
  }
  return best.take();
}

std::vector<Nearness> VectorIndex::nearest(const std::vector<float>& query, std::size_t k, bool exact) const {
  if (query.size() != static_cast<std::size_t>(dimensions_) || k == 0) return {};
  std::shared_lock lock(mutex_);
  if (!graph_ || exact || k >= ids_.size()) return exactNearest(query.data(), k);
  // hnswlib's breadth is fixed when set; a search for more than it asks as many
  auto found = graph_->hnsw->searchKnn(query.data(), std::max(k, std::size_t{1}));
  std::vector<Nearness> out;
  out.reserve(found.size());
  while (!found.empty()) {
    const auto [distance, slot] = found.top();
    found.pop();
    out.push_back({ids_[slot], 1.0f - distance});
  }
  std::sort(out.begin(), out.end(), nearer);
  return out;
}

std::vector<Nearness> VectorIndex::nearestAmong(const std::vector<float>& query, const std::vector<std::int64_t>& ids,
                                                std::size_t k) const {
  if (query.size() != static_cast<std::size_t>(dimensions_)) return {};
  std::shared_lock lock(mutex_);
  Best best(k);
  for (const std::int64_t id : ids) {
    const auto it = slots_.find(id);
    if (it == slots_.end()) continue;
    best.offer(id, dot(query.data(), values_.data() + it->second * static_cast<std::size_t>(dimensions_), dimensions_));
  }
  return best.take();
}

std::size_t VectorIndex::size() const {
  std::shared_lock lock(mutex_);
  return ids_.size();
}

bool VectorIndex::approximate() const {
  std::shared_lock lock(mutex_);
  return graph_ != nullptr;
}

std::size_t VectorIndex::bytes() const {
  std::shared_lock lock(mutex_);
  std::size_t total = values_.capacity() * sizeof(float) + ids_.capacity() * sizeof(std::int64_t) +
                      slots_.size() * (sizeof(std::int64_t) + sizeof(std::size_t) + 16);
  if (graph_) {
    const auto& h = *graph_->hnsw;
    total += h.max_elements_ * h.size_data_per_element_ + h.max_elements_ * sizeof(void*) +
             h.cur_element_count * h.size_links_per_element_ / 2;
  }
  return total;
}

}  // namespace service
