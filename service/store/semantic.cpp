// Recall by meaning (semantic.h): the keeper of the vectors and the fused search.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "service/store/backend.h"
#include "service/store/semantic_search.h"

namespace service {

namespace {

// Memories read and embedded at a time, per embedding thread.
constexpr int kBatchPerThread = 4;
// Vectors read from the store at a time.
constexpr int kReadBatch = 20000;
// A pass over every memory, which finds the ones whose text changed, runs at most this often.
constexpr auto kFullPassEvery = std::chrono::seconds(2);
// The backfill says how far it is at most this often.
constexpr auto kProgressEvery = std::chrono::seconds(5);

// The start of a text, for a hit no word of the question matched.
constexpr std::size_t kPlainSnippetBytes = 160;

// Cuts at 160 bytes, then steps back while the first byte left out is a UTF-8 continuation byte,
// so a character is kept whole or dropped whole. With a two-byte character at bytes 159 and 160,
// the end moves from 160 to 159. The ellipsis is added only when something was cut.
std::string plainSnippet(const std::string& content) {
  std::size_t end = std::min(content.size(), kPlainSnippetBytes);
  while (end < content.size() && end > 0 && (static_cast<unsigned char>(content[end]) & 0xc0) == 0x80) --end;
  return content.substr(0, end) + (end < content.size() ? "\xE2\x80\xA6" : "");
}

// A positive setting is taken as it is; otherwise one core is left free, so 8 cores give 7
// threads. hardware_concurrency may answer 0 when it cannot tell, and the max turns the resulting
// -1 into 1.
int threadCount(int wanted) {
  if (wanted > 0) return wanted;
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(1, cores - 1);
}

}  // namespace

SemanticSearch::SemanticSearch(Store& store, SemanticSettings settings)
    : store_(store), settings_(std::move(settings)) {
  // Read from settings_, as the parameter has already been moved from.
  current_.embedder = settings_.embedder;
  current_.index = std::make_unique<VectorIndex>(settings_.embedder->dimensions(), settings_.index);
  // A second side exists only for a different model: it answers searches while the vectors of the
  // current one are still being made. With the same model there is nothing to bridge and previous_
  // stays null.
  if (settings_.previous && settings_.previous->model() != settings_.embedder->model()) {
    previous_ = std::make_unique<Side>();
    previous_->embedder = settings_.previous;
    previous_->index = std::make_unique<VectorIndex>(settings_.previous->dimensions(), settings_.index);
  }
}

SemanticSearch::~SemanticSearch() { stop(); }

// Called from keep() and embedAndStore(), so the callback runs on the keeper's thread.
void SemanticSearch::say(const std::string& line) const {
  if (settings_.say) settings_.say(line);
}

// Brings one side's index up to the store by reading what lies past its mark. The mutex is needed
// because the keeper and waitForVectors() both come here, and two readers would race on the mark.
// On an error the mark stays at the last batch put in the index, so the next call resumes there.
StoreError SemanticSearch::refresh(Side& side) {
  std::lock_guard lock(refreshMutex_);
  std::vector<MemoryVector> read;
  for (;;) {
    std::int64_t next = side.mark;
    if (auto error = store_.backend->readVectors(side.embedder->model(), side.mark, kReadBatch, read, next);
        !error.empty()) {
      return error;
    }
    // The batch holds pointers into read, so read must not change until putMany has returned.
    std::vector<std::pair<std::int64_t, const std::vector<float>*>> batch;
    batch.reserve(read.size());
    for (const auto& v : read) batch.emplace_back(v.id, &v.vector);
    side.index->putMany(batch);
    side.mark = next;
    // A batch that is not full is the last one. With 45000 vectors the reads bring 20000, 20000
    // and 5000; with exactly 40000 a third, empty read ends the loop.
    if (read.size() < static_cast<std::size_t>(kReadBatch)) return {};
  }
}

// Loads the stored vectors before the keeper's thread starts, so the first searches already have
// them. When loading fails, the message is returned and no thread is left running.
std::string SemanticSearch::start() {
  if (auto error = refresh(current_); !error.empty()) return error.message;
  if (previous_) {
    if (auto error = refresh(*previous_); !error.empty()) return error.message;
    if (previous_->index->size() == 0) previousGone_ = true;  // nothing of it to serve
  }
  keeper_ = std::thread([this] { keep(); });
  return {};
}

// The flag is set under the mutex the keeper waits with, so the wake cannot slip in between its
// check and its sleep. The keeper looks at the flag between batches, so the join may last as long
// as the batch in hand. A second call, such as the destructor's after stopSemantic(), finds
// nothing to join.
void SemanticSearch::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (keeper_.joinable()) keeper_.join();
}

// Returns true once the vectors are committed and false when the store refused them. The version
// of each text is moved out, so texts must not be used for another attempt afterwards.
bool SemanticSearch::embedAndStore(std::vector<PendingText>& texts) {
  // No more threads than texts, as a further one would find nothing to take.
  const int threads = std::min<int>(threadCount(settings_.threads), static_cast<int>(texts.size()));
  std::vector<MemoryVector> vectors(texts.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    // The shared counter hands each index to one thread, so the threads write to separate slots of
    // vectors without a lock, and a slow text does not hold up the others.
    for (std::size_t i = next++; i < texts.size(); i = next++) {
      vectors[i].id = texts[i].id;
      vectors[i].version = std::move(texts[i].version);
      vectors[i].vector = current_.embedder->embedPassage(texts[i].text);
    }
  };
  std::vector<std::thread> workers;
  // Counts from 1 because the calling thread does a share of the work itself.
  for (int t = 1; t < threads; ++t) workers.emplace_back(work);
  work();
  for (auto& w : workers) w.join();
  // Stored through the store's writer, which answers once they are committed.
  std::mutex doneMutex;
  std::condition_variable doneWake;
  bool done = false;
  StoreError stored;
  // The callback refers to locals of this function, so the function must not return before it has
  // run; the wait below has no timeout for that reason. Notifying with the lock held keeps the
  // waiter from leaving, and destroying the condition variable, during the call.
  store_.backend->storeVectorsThen(current_.embedder->model(), std::move(vectors), [&](StoreError error) {
    std::lock_guard lock(doneMutex);
    stored = std::move(error);
    done = true;
    doneWake.notify_all();
  });
  std::unique_lock lock(doneMutex);
  doneWake.wait(lock, [&] { return done; });
  if (!stored.empty()) say("vectors not stored: " + stored.message);
  return stored.empty();
}

// The keeper's loop. It sweeps the memories in batches from a cursor, embedding what is pending;
// at the end of a sweep it waits for a change or for the next full pass. A change starts a sweep
// from the current cursor, which reaches new memories quickly; a pass from 0 later finds changed
// texts behind the cursor.
void SemanticSearch::keep() {
  ChangeWatch watch;
  const bool watching = openChangeWatch(store_, watch).empty();
  // -1 stands for "cannot tell": without a watch, every poll below is then treated as a change.
  std::int64_t lastMark = watching ? changeMark(watch) : -1;
  const int batch = threadCount(settings_.threads) * kBatchPerThread;
  const std::string& model = current_.embedder->model();

  // How many are missing at the start: the backfill says how far it is against that.
  std::int64_t backlog = 0;
  {
    std::vector<VectorModelCount> counts;
    std::int64_t memories = 0;
    if (store_.backend->vectorModels(counts, memories).empty()) {
      std::int64_t have = 0;
      for (const auto& c : counts) {
        if (c.model == model) have = c.vectors;
      }
      // With 1000 memories and 940 vectors the backlog is 60. The floor of 0 covers a store
      // holding more vectors than memories.
      backlog = std::max<std::int64_t>(0, memories - have);
    }
  }
  pending_ = backlog;
  const auto backfillStart = std::chrono::steady_clock::now();
  auto lastSaid = backfillStart;
  std::int64_t embedded = 0;
  if (backlog > 0) {
    say("embedding " + std::to_string(backlog) + " memories with " + model +
        " in the background (they are found by words meanwhile)");
  }
  bool saidDone = backlog == 0;

  std::int64_t cursor = 0;
  bool sweepFromStart = true;
  bool sweepFound = false;
  bool dirty = false;
  auto lastFullPass = std::chrono::steady_clock::now();
  std::vector<PendingText> texts;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    if (auto error = store_.backend->pendingVectors(model, cursor, batch, texts); !error.empty()) {
      say("cannot read the memories to embed: " + error.message);
      texts.clear();
    }
    if (!texts.empty()) {
      // Noted before storing, so a sweep whose batch was refused still counts as having found
      // something. The cursor has moved past that batch too; the pass from 0 that follows picks it
      // up again.
      sweepFound = true;
      cursor = texts.back().id;
      const auto count = static_cast<std::int64_t>(texts.size());
      if (!embedAndStore(texts)) {
        // the store refuses for now: try again after a pause
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; });
        continue;
      }
      // The new vectors reach the index by way of the store, along with those another process
      // wrote, so the mark covers both.
      refresh(current_);
      embedded += count;
      // Changed texts are embedded again without having been part of the backlog, hence the floor.
      pending_ = std::max<std::int64_t>(0, pending_ - count);
      const auto now = std::chrono::steady_clock::now();
      if (!saidDone && now - lastSaid >= kProgressEvery) {
        lastSaid = now;
        const double seconds = std::chrono::duration<double>(now - backfillStart).count();
        char line[200];
        std::snprintf(line, sizeof line, "embedded %lld of %lld memories (%.0f a second)",
                      static_cast<long long>(embedded), static_cast<long long>(backlog),
                      seconds > 0 ? static_cast<double>(embedded) / seconds : 0.0);
        say(line);
      }
      continue;
    }
    // The end of a sweep.
    if (sweepFromStart && !sweepFound) {
      pending_ = 0;
      if (!complete_) {
        complete_ = true;
        if (previous_ && !previousGone_) {
          // Set before the stored vectors are dropped, so serving() no longer picks that side. The
          // object itself is kept, and a search that already holds a pointer to it can finish on
          // its index.
          previousGone_ = true;
          store_.backend->dropVectors(previous_->embedder->model());
        }
      }
      if (!saidDone) {
        saidDone = true;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - backfillStart).count();
        char line[200];
        std::snprintf(line, sizeof line, "embedded %lld memories in %.0f s: recall by meaning covers every memory",
                      static_cast<long long>(embedded), seconds);
        say(line);
      }
    } else {
      dirty = true;  // a sweep from the start is to confirm that none is left
    }
    // Wait for a write, or for the next full pass.
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      // A burst of writes marks the state dirty many times but costs one pass from the start every
      // two seconds at most.
      if (dirty && now - lastFullPass >= kFullPassEvery) {
        cursor = 0;
        sweepFromStart = true;
        sweepFound = false;
        dirty = false;
        lastFullPass = now;
        break;
      }
      {
        std::unique_lock lock(mutex_);
        // Returns true only when stopping; running out the poll interval is the normal way on.
        if (wake_.wait_for(lock, settings_.poll, [&] { return stopping_; })) return;
      }
      const std::int64_t mark = watching ? changeMark(watch) : -1;
      if (mark != lastMark || mark == -1) {
        lastMark = mark;
        refresh(current_);  // another process's vectors
        if (previous_ && !previousGone_) refresh(*previous_);
        dirty = true;
        // the new memories come after the cursor; changed ones wait for the full pass
        sweepFromStart = false;
        sweepFound = false;
        // While a previous side is still in use, this sends searches back to it until a full sweep
        // finds nothing again. Once that side is gone, serving() ignores the flag.
        complete_ = false;
        break;
      }
    }
  }
}

// The previous model serves until the current one has covered the memories. Query vectors must
// come from the embedder of the side returned here, as vectors of two models cannot be compared.
const SemanticSearch::Side* SemanticSearch::serving() const {
  if (previous_ && !previousGone_ && !complete_) return previous_.get();
  return &current_;
}

// Fills out with at most wanted hits, nearest first. It asks the index for k neighbours, cuts them
// at the similarity floor, lets the store filter them, and widens k when too few are left.
StoreError SemanticSearch::nearestHits(const Side& side, const std::vector<float>& vector, const SearchFilter& filter,
                                       std::size_t wanted, std::vector<SearchHit>& out) {
  out.clear();
  const VectorIndex& index = *side.index;
  const std::size_t total = index.size();
  if (total == 0 || wanted == 0) return {};
  const bool filtered =
      filter.project || filter.type || !filter.tags.empty() || filter.author || filter.since || filter.until;
  // A filter throws neighbours away after the index has answered, so more are asked for from the
  // start: 11 wanted gives 100, 50 wanted gives 200.
  std::size_t k = filtered ? std::max<std::size_t>(wanted * 4, 100) : wanted;
  const auto floor = static_cast<float>(settings_.fusion.similarityFloor);
  for (;;) {
    std::vector<Nearness> near = index.nearest(vector, std::min(k, total));
    std::size_t kept = 0;
    while (kept < near.size() && near[kept].similarity >= floor) ++kept;
    // The neighbours come in falling similarity, so once one lies below the floor a larger k could
    // only add others below it.
    const bool floorReached = kept < near.size();
    near.resize(kept);
    std::vector<std::int64_t> ids;
    ids.reserve(near.size());
    for (const auto& n : near) ids.push_back(n.id);
    // The filter, and whether the memory is still stored, as the store reads them.
    if (auto error = store_.backend->filterMemories(filter, ids, out); !error.empty()) return error;
    std::unordered_map<std::int64_t, float> similarity;
    for (const auto& n : near) similarity.emplace(n.id, n.similarity);
    for (auto& hit : out) {
      hit.similarity = similarity[hit.row.id];
      hit.relevance = meaningRelevance(hit.similarity, settings_.fusion.similarityFloor);
      hit.byMeaning = true;
    }
    if (out.size() >= wanted || floorReached || k >= total) break;
    // Starting from 100, the next rounds ask for 800 and 6400, each searching anew, until k
    // reaches the size of the index.
    k *= 8;
  }
  // Far less near than the nearest admitted: left to the words.
  if (!out.empty()) {
    // Measured from the best hit that passed the filter, so out must still be in order of nearness
    // here. With a margin of 0.10 and a best hit of 0.62, hits under 0.52 go, even if fewer than
    // wanted remain.
    const float least = out.front().similarity - static_cast<float>(settings_.fusion.similarityMargin);
    std::erase_if(out, [&](const SearchHit& hit) { return hit.similarity < least; });
  }
  if (out.size() > wanted) out.resize(wanted);
  for (auto& hit : out) hit.snippet = plainSnippet(hit.row.memory.content);
  return {};
}

SearchResult SemanticSearch::byMeaning(const std::string& query, const SearchFilter& filter) {
  SearchResult result;
  const Side* side = serving();
  const int offset = std::clamp(filter.offset, 0, kSearchDepth);
  const int pageEnd = std::min(offset + std::max(0, filter.limit), kSearchDepth);
  if (side == nullptr || query.empty() || pageEnd <= offset) return result;
  const std::vector<float> vector = side->embedder->embedQuery(query);
  // One hit past the page is asked for, to learn whether more follow. With offset 10 and limit 10,
  // 21 are wanted; if 21 come, more is set, the list is cut to 20 and the first 10 are dropped.
  // The total counts the hits found this way, not every memory that is near.
  result.error = nearestHits(*side, vector, filter, static_cast<std::size_t>(pageEnd) + 1, result.hits);
  result.total = static_cast<std::int64_t>(result.hits.size());
  result.more = result.hits.size() > static_cast<std::size_t>(pageEnd);
  if (result.more) result.hits.resize(static_cast<std::size_t>(pageEnd));
  result.hits.erase(result.hits.begin(), result.hits.begin() + std::min<std::ptrdiff_t>(offset, std::ssize(result.hits)));
  return result;
}

// Answers by meaning alone, by words alone, or by both lists fused, depending on the mode. Without
// a query or any vectors to compare with, the words answer alone, and the store does the paging
// itself.
SearchResult SemanticSearch::search(const SearchFilter& filter) {
  const FusionSettings& fusion = settings_.fusion;
  if (filter.mode == SearchMode::meaning) return byMeaning(filter.query, filter);
  const Side* side = filter.mode == SearchMode::words ? nullptr : serving();
  if (side == nullptr || side->index->size() == 0 || filter.query.empty()) {
    SearchResult lexical = store_.backend->search(filter);
    for (SearchHit& hit : lexical.hits) hit.byWords = true;
    return lexical;
  }
  const int offset = std::clamp(filter.offset, 0, kSearchDepth);
  const int pageEnd = std::min(offset + std::max(0, filter.limit), kSearchDepth);
  // The lexical list is the ranking by words from its first hit to the end of the page (for
  // the first page the same answer a search by words alone gives: the bounded ranking's answer
  // depends on how many it is asked for), so that every page is cut from the same fused list.
  SearchFilter words = filter;
  words.offset = 0;
  words.limit = pageEnd;
  SearchResult lexical = store_.backend->search(words);
  if (!lexical.error.empty() || pageEnd <= offset) return lexical;
  // The list by meaning is as long for every page of a search (its limit, at least the
  // candidates), each hit held to the same floor on relevance as the lexical list's.
  const std::size_t listLength =
      std::max<std::size_t>(static_cast<std::size_t>(std::max(0, filter.limit)), static_cast<std::size_t>(std::max(1, fusion.candidates)));
  std::vector<SearchHit> meaning;
  const std::vector<float> vector = side->embedder->embedQuery(filter.query);
  if (auto error = nearestHits(*side, vector, filter, listLength, meaning); !error.empty()) {
    SearchResult failed;
    failed.error = error;
    return failed;
  }
  std::erase_if(meaning, [&](const SearchHit& hit) { return hit.relevance < filter.minScore; });
  // Reciprocal rank fusion of the two lists.
  struct Fused {
    SearchHit hit;
    double score = 0;
  };
  std::vector<Fused> fused;
  // Maps a memory's id to its position in fused, so a hit found by both lists becomes one entry.
  // The positions hold only until the sort.
  std::unordered_map<std::int64_t, std::size_t> at;
  const double k = fusion.rankConstant;
  for (std::size_t i = 0; i < lexical.hits.size(); ++i) {
    SearchHit& hit = lexical.hits[i];
    hit.byWords = true;
    at.emplace(hit.row.id, fused.size());
    // i counts from 0, so the + 1 makes it a rank from 1. With both weights 1 and a constant of
    // 60, first by words gives 1/61, about 0.0164; third by meaning adds 1/63, for about 0.0323,
    // which beats a hit that is first in one list only.
    fused.push_back({std::move(hit), fusion.lexicalWeight / (k + static_cast<double>(i) + 1)});
  }
  std::int64_t meaningAlone = 0;
  for (std::size_t i = 0; i < meaning.size(); ++i) {
    SearchHit& hit = meaning[i];
    const double score = fusion.vectorWeight / (k + static_cast<double>(i) + 1);
    if (const auto it = at.find(hit.row.id); it != at.end()) {
      Fused& both = fused[it->second];
      both.score += score;
      both.hit.byMeaning = true;
      both.hit.similarity = hit.similarity;
      both.hit.relevance = std::max(both.hit.relevance, hit.relevance);
    } else {
      ++meaningAlone;
      at.emplace(hit.row.id, fused.size());
      fused.push_back({std::move(hit), score});
    }
  }
  // Stable, so on equal scores a hit from the lexical list stays ahead of one found by meaning
  // alone.
  std::stable_sort(fused.begin(), fused.end(), [](const Fused& a, const Fused& b) { return a.score > b.score; });
  SearchResult result;
  result.hits.reserve(fused.size());
  for (auto& f : fused) result.hits.push_back(std::move(f.hit));
  // The reranker orders the first of the fused list anew, on every thread it is given.
  if (settings_.reranker && !result.hits.empty()) {
    // With rerankTop at 0 or below, top is 0: no thread is started, nothing is scored and the
    // fused order stands.
    const std::size_t top = std::min(result.hits.size(), static_cast<std::size_t>(std::max(0, fusion.rerankTop)));
    std::vector<float> scores(top);
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
      for (std::size_t i = next++; i < top; i = next++) {
        scores[i] = settings_.reranker->score(filter.query, result.hits[i].row.memory.content);
      }
    };
    std::vector<std::thread> workers;
    const int threads = std::min<int>(threadCount(settings_.threads), static_cast<int>(top));
    for (int t = 1; t < threads; ++t) workers.emplace_back(work);
    work();
    for (auto& w : workers) w.join();
    std::vector<std::size_t> order(top);
    for (std::size_t i = 0; i < top; ++i) order[i] = i;
    // Positions are sorted rather than hits, since scores is indexed by the old position. Equal
    // scores keep their fused order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
    std::vector<SearchHit> reordered;
    reordered.reserve(result.hits.size());
    for (const std::size_t i : order) reordered.push_back(std::move(result.hits[i]));
    // Hits past the reranked top follow in their fused order, so none is lost.
    for (std::size_t i = top; i < result.hits.size(); ++i) reordered.push_back(std::move(result.hits[i]));
    result.hits = std::move(reordered);
  }
  // What the total counts: the memories matching by words, and those the list by meaning adds.
  // While matches by words lie past the lexical list, one found here by meaning alone may be
  // among them, so the sum is then not exact.
  result.total = lexical.total + meaningAlone;
  // With 40 matches by words and 6 added by meaning the total is 46, exact only if the lexical
  // list was complete.
  result.totalExact = lexical.totalExact && !lexical.more;
  result.exact = lexical.exact;
  // Has to be worked out before the list is cut to the page, as the cut removes the evidence.
  result.more = lexical.more || result.hits.size() > static_cast<std::size_t>(pageEnd);
  if (result.hits.size() > static_cast<std::size_t>(pageEnd)) result.hits.resize(static_cast<std::size_t>(pageEnd));
  result.hits.erase(result.hits.begin(), result.hits.begin() + std::min<std::ptrdiff_t>(offset, std::ssize(result.hits)));
  return result;
}

SemanticState SemanticSearch::state() const {
  SemanticState s;
  s.model = current_.embedder->model();
  const Side* side = serving();
  s.serving = side != nullptr ? side->embedder->model() : "";
  s.vectors = static_cast<std::int64_t>(current_.index->size());
  s.pending = pending_;
  s.complete = complete_;
  s.approximate = current_.index->approximate();
  s.indexBytes = current_.index->bytes() + (previous_ && !previousGone_ ? previous_->index->bytes() : 0);
  return s;
}

// Waits until no text is pending and the index holds as many vectors as there were memories at the
// call; later additions do not raise that target. A failed check for pending texts is simply tried
// again until the deadline. A timeout of zero returns false without looking.
bool SemanticSearch::waitForVectors(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::int64_t memories = 0;
  std::vector<VectorModelCount> counts;
  if (!store_.backend->vectorModels(counts, memories).empty()) return false;
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<PendingText> left;
    // One pending text is enough to know that the work is not done, hence the limit of 1.
    if (store_.backend->pendingVectors(current_.embedder->model(), 0, 1, left).empty() && left.empty()) {
      refresh(current_);
      if (static_cast<std::int64_t>(current_.index->size()) >= memories) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string startSemantic(Store& store, SemanticSettings settings) {
  if (!store.backend) return storeNotOpen().message;
  if (!settings.embedder) return "no sentence model given";
  if (store.semantic) return "recall by meaning is started already";
  auto semantic = std::make_unique<SemanticSearch>(store, std::move(settings));
  if (auto error = semantic->start(); !error.empty()) return error;
  store.semantic = std::move(semantic);
  // Published last, once start() has loaded the vectors. The other functions reach the object
  // through this pointer; store.semantic is what owns it.
  store.semanticLive = store.semantic.get();
  return {};
}

void stopSemantic(Store& store) {
  // Cleared first, so calls that load the pointer from now on find null. The keeper is joined
  // before the object is destroyed.
  store.semanticLive = nullptr;
  if (store.semantic) store.semantic->stop();
  store.semantic.reset();
}

SemanticState semanticState(Store& store) {
  SemanticSearch* semantic = store.semanticLive.load();
  return semantic != nullptr ? semantic->state() : SemanticState{};
}

bool waitForVectors(Store& store, std::chrono::milliseconds timeout) {
  SemanticSearch* semantic = store.semanticLive.load();
  return semantic != nullptr && semantic->waitForVectors(timeout);
}

// When recall by meaning is not running the answer is a default result, not an error.
SearchResult searchByMeaning(Store& store, const std::string& query, const SearchFilter& filter) {
  SemanticSearch* semantic = store.semanticLive.load();
  if (semantic == nullptr) return {};
  return semantic->byMeaning(query, filter);
}

}  // namespace service
