// Recall by meaning on both stores, with a sentence model of concepts (words of one meaning in
// any language share one dimension): the vectors beside the memories, their keeper and its
// resumption, the fused search under each filter, the change of model, and the index's graph.
#include "service/store/semantic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "service/store/both_stores_test_fixture.h"
#include "service/store/vector_index.h"
#include "service/store/vectors.h"
#include "tests/support/run_binary.h"

namespace service {
namespace {

// Words of one meaning, in English, German and Chinese, share a dimension; any other word
// falls on one of the rest by a hash. What a real model does, in small.
class ConceptEmbedder final : public TextEmbedder {
 public:
  explicit ConceptEmbedder(std::string name = "test/concepts") : name_(std::move(name)) {}
  const std::string& model() const override { return name_; }
  int dimensions() const override { return 32; }
  std::vector<float> embedQuery(std::string_view text) const override { return embed(text); }
  std::vector<float> embedPassage(std::string_view text) const override {
    ++passages;
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    return embed(text);
  }
  mutable std::atomic<int> passages{0};
  std::chrono::milliseconds delay{0};

 private:
  std::vector<float> embed(std::string_view text) const {
    static const std::vector<std::vector<std::string>> kConcepts = {
        {"deploy", "ship", "release", "rollout", "部署", "ausrollen"},
        {"database", "db", "postgres", "数据库", "datenbank"},
        {"lunch", "cafeteria", "menu", "食堂", "kantine"},
        {"password", "secret", "credential", "密码", "passwort"},
    };
    std::vector<float> v(32, 0.0f);
    std::string word;
    const auto flush = [&] {
      if (word.empty()) return;
      std::size_t dim = 4 + std::hash<std::string>{}(word) % 28;
      for (std::size_t c = 0; c < kConcepts.size(); ++c) {
        for (const auto& w : kConcepts[c]) {
          if (word.find(w) != std::string::npos) dim = c;
        }
      }
      v[dim] += dim < 4 ? 3.0f : 1.0f;
      word.clear();
    };
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (c >= 0x80 || std::isalnum(c)) {
        word += static_cast<char>(c >= 0x80 ? ch : std::tolower(c));
      } else {
        flush();
      }
    }
    flush();
    double norm = 0;
    for (const float x : v) norm += static_cast<double>(x) * x;
    for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm > 0 ? norm : 1));
    return v;
  }
  std::string name_;
};

Memory note(std::string content, std::optional<std::string> project = std::nullopt, std::vector<std::string> tags = {},
            std::string type = "observation", std::string author = "") {
  Memory m;
  m.server = "dunmere-agent";
  m.type = std::move(type);
  m.content = std::move(content);
  m.tags = std::move(tags);
  m.project = std::move(project);
  m.confidence = 0.8;
  m.author = std::move(author);
  return m;
}

SearchFilter ask(std::string query, int limit = 5) {
  SearchFilter filter;
  filter.query = std::move(query);
  filter.limit = limit;
  return filter;
}

std::vector<std::int64_t> idsOf(const SearchResult& found) {
  EXPECT_EQ(found.error.message, "");
  std::vector<std::int64_t> out;
  for (const auto& hit : found.hits) out.push_back(hit.row.id);
  return out;
}

StoreError storeNow(Store& store, const std::string& model, std::vector<MemoryVector> vectors) {
  std::promise<StoreError> done;
  storeVectorsThen(store, model, std::move(vectors), [&](StoreError e) { done.set_value(std::move(e)); });
  return done.get_future().get();
}

class SemanticTest : public BothStoresTest {
 protected:
  std::vector<std::int64_t> ids(const SearchResult& found) { return idsOf(found); }
  void startWith(std::shared_ptr<TextEmbedder> embedder, std::shared_ptr<TextEmbedder> previous = nullptr) {
    SemanticSettings settings;
    settings.embedder = std::move(embedder);
    settings.previous = std::move(previous);
    settings.threads = 2;
    settings.poll = std::chrono::milliseconds(20);
    ASSERT_EQ(startSemantic(store, settings), "");
  }
};

TEST_P(SemanticTest, VectorsAreKeptBesideTheirMemoriesAndGoWithThem) {
  const std::int64_t a = add(note("Deploy steps"));
  const std::int64_t b = add(note("Lunch menu"));
  std::vector<PendingText> pending;
  ASSERT_EQ(pendingVectors(store, "m", 0, 10, pending).message, "");
  ASSERT_EQ(pending.size(), 2U);
  EXPECT_EQ(pending[0].id, a);
  EXPECT_EQ(pending[0].text, "Deploy steps");
  // Stored for one model; the other model's memories are still pending.
  ASSERT_EQ(storeNow(store, "m", {{a, pending[0].version, {1.0f, 0.5f}}, {b, pending[1].version, {0.0f, 1.0f}}}).message,
            "");
  ASSERT_EQ(pendingVectors(store, "m", 0, 10, pending).message, "");
  EXPECT_TRUE(pending.empty());
  ASSERT_EQ(pendingVectors(store, "other", 0, 10, pending).message, "");
  EXPECT_EQ(pending.size(), 2U);
  ASSERT_EQ(pendingVectors(store, "other", a, 10, pending).message, "");
  ASSERT_EQ(pending.size(), 1U);  // after the cursor only
  const std::string versionOfB = pending[0].version;

  std::vector<MemoryVector> read;
  std::int64_t mark = 0;
  ASSERT_EQ(readVectors(store, "m", 0, 10, read, mark).message, "");
  ASSERT_EQ(read.size(), 2U);
  EXPECT_EQ(read[0].vector, (std::vector<float>{1.0f, 0.5f}));
  // A vector stored again comes after the mark; nothing else does.
  std::vector<MemoryVector> again;
  std::int64_t next = 0;
  ASSERT_EQ(readVectors(store, "m", mark, 10, again, next).message, "");
  EXPECT_TRUE(again.empty());

  // A changed text loses its vector, and a vector of the text before the change is not kept.
  MemoryChange change;
  change.content = "Deploy steps, revised";
  ASSERT_EQ(updateMemory(store, a, change).error.message, "");
  ASSERT_EQ(pendingVectors(store, "m", 0, 10, pending).message, "");
  ASSERT_EQ(pending.size(), 1U);
  EXPECT_EQ(pending[0].id, a);
  const std::string versionNow = pending[0].version;
  ASSERT_EQ(storeNow(store, "m", {{a, "0000000000000001", {9.0f, 9.0f}}}).message, "");
  ASSERT_EQ(pendingVectors(store, "m", 0, 10, pending).message, "");
  EXPECT_EQ(pending.size(), 1U) << "a vector of another version of the text was kept";
  ASSERT_EQ(storeNow(store, "m", {{a, versionNow, {2.0f, 2.0f}}}).message, "");
  ASSERT_EQ(readVectors(store, "m", mark, 10, again, next).message, "");
  ASSERT_EQ(again.size(), 1U);
  EXPECT_EQ(again[0].id, a);
  EXPECT_EQ(again[0].vector, (std::vector<float>{2.0f, 2.0f}));

  // A forgotten memory takes its vectors along, and none is stored for it after.
  ASSERT_EQ(forgetMemory(store, b).error.message, "");
  ASSERT_EQ(storeNow(store, "other", {{b, versionOfB, {1.0f, 1.0f}}}).message, "");
  std::vector<VectorModelCount> counts;
  std::int64_t memories = 0;
  ASSERT_EQ(vectorModels(store, counts, memories).message, "");
  EXPECT_EQ(memories, 1);
  ASSERT_EQ(counts.size(), 1U);
  EXPECT_EQ(counts[0].model, "m");
  EXPECT_EQ(counts[0].vectors, 1);
  ASSERT_EQ(dropVectors(store, "m").message, "");
  ASSERT_EQ(vectorModels(store, counts, memories).message, "");
  EXPECT_TRUE(counts.empty());
}

TEST_P(SemanticTest, FusedRecallFindsByMeaningUnderTheFiltersOfTheWords) {
  const std::int64_t shipA = add(note("Release rollout checklist for the web app", "alpha", {"ops"}, "procedure", "ana"));
  const std::int64_t shipB = add(note("Ausrollen der App: Schritte", "beta", {"ops"}, "procedure"));
  const std::int64_t lunch = add(note("The cafeteria menu changes every Tuesday", "alpha"));
  const std::int64_t dbZh = add(note("数据库连接池的大小设置为二十", "alpha", {"db"}, "decision"));
  const std::int64_t words = add(note("How to deploy: deploy with the deploy script", "alpha", {"ops"}));
  for (int i = 0; i < 30; ++i) add(note("Unrelated note " + std::to_string(i) + " about the weather", "alpha"));
  startWith(std::make_shared<ConceptEmbedder>());
  ASSERT_TRUE(waitForVectors(store, std::chrono::seconds(60)));

  // By words alone the question in other words finds nothing; fused, it finds by meaning.
  SearchFilter filter = ask("ship it");
  filter.mode = SearchMode::words;
  EXPECT_TRUE(ids(searchMemories(store, filter)).empty());
  filter.mode = SearchMode::fused;
  const SearchResult fused = searchMemories(store, filter);
  ASSERT_GE(fused.hits.size(), 3U);
  const std::set<std::int64_t> top3 = {fused.hits[0].row.id, fused.hits[1].row.id, fused.hits[2].row.id};
  EXPECT_EQ(top3, (std::set<std::int64_t>{shipA, shipB, words}));
  EXPECT_TRUE(fused.hits[0].byMeaning);
  EXPECT_GT(fused.hits[0].similarity, 0.5f);
  // Another language's question, for a memory in Chinese.
  EXPECT_EQ(ids(searchMemories(store, ask("database pool size", 1))), (std::vector<std::int64_t>{dbZh}));
  // A memory both lists hold is first; its relevance is the greater of its relevance by words
  // and by meaning.
  const SearchResult both = searchMemories(store, ask("deploy", 3));
  ASSERT_FALSE(both.hits.empty());
  EXPECT_EQ(both.hits[0].row.id, words);
  EXPECT_TRUE(both.hits[0].byWords && both.hits[0].byMeaning);
  SearchFilter deployByWords = ask("deploy", 3);
  deployByWords.mode = SearchMode::words;
  const SearchResult byWords = searchMemories(store, deployByWords);
  ASSERT_FALSE(byWords.hits.empty());
  EXPECT_EQ(byWords.hits[0].row.id, words);
  EXPECT_DOUBLE_EQ(both.hits[0].relevance,
                   std::max(byWords.hits[0].relevance, meaningRelevance(both.hits[0].similarity, 0.35)));
  EXPECT_FALSE(both.hits[0].highlights.empty());
  // A memory found by meaning alone: its relevance by meaning, no highlights, no lexical score;
  // the total counts it beside the matches by words.
  for (const SearchHit& hit : fused.hits) {
    if (hit.byWords) continue;
    EXPECT_DOUBLE_EQ(hit.relevance, meaningRelevance(hit.similarity, 0.35)) << hit.row.id;
    EXPECT_TRUE(hit.highlights.empty()) << hit.row.id;
    EXPECT_EQ(hit.score, 0) << hit.row.id;
  }
  SearchFilter nearest = ask("ship it", 30);
  nearest.mode = SearchMode::meaning;
  EXPECT_EQ(fused.total, static_cast<std::int64_t>(searchMemories(store, nearest).hits.size()));
  EXPECT_TRUE(fused.totalExact);

  // Each filter holds for the memories found by meaning as for those found by words.
  const auto with = [](std::string query, const std::function<void(SearchFilter&)>& set) {
    SearchFilter asked = ask(std::move(query));
    set(asked);
    return asked;
  };
  struct Case {
    const char* name;
    SearchFilter filter;
    std::vector<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"project", with("ship it", [](SearchFilter& f) { f.project = "beta"; }), {shipB}},
      {"type", with("ship it", [](SearchFilter& f) { f.type = "procedure"; }), {shipA, shipB}},
      {"tags", with("ship it", [](SearchFilter& f) { f.tags = {"ops"}; }), {shipA, shipB, words}},
      {"author", with("ship it", [](SearchFilter& f) { f.author = "ana"; }), {shipA}},
      {"project and tags",
       with("db",
            [](SearchFilter& f) {
              f.project = "alpha";
              f.tags = {"db"};
            }),
       {dbZh}},
      {"nothing admitted", with("ship it", [](SearchFilter& f) { f.project = "gamma"; }), {}},
      {"updated since", with("ship it", [](SearchFilter& f) { f.since = "2025-03-01T00:00:00.000Z"; }),
       {shipA, shipB, words}},
      {"updated before", with("ship it", [](SearchFilter& f) { f.until = "2025-03-01T00:00:00.000Z"; }), {}},
  };
  for (const Case& c : cases) {
    std::vector<std::int64_t> got = ids(searchMemories(store, c.filter));
    std::vector<std::int64_t> expected = c.expected;
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << c.name;
  }
  EXPECT_EQ(ids(searchMemories(store, ask("cafeteria", 1))), (std::vector<std::int64_t>{lunch}));
  // The floor on relevance keeps exactly the hits that reach it, by words or by meaning.
  for (const char* question : {"ship it", "cafeteria", "deploy", "database pool size"}) {
    const SearchResult all = searchMemories(store, ask(question, 50));
    ASSERT_FALSE(all.hits.empty()) << question;
    for (const SearchHit& hit : all.hits) {
      const double floor = hit.relevance;
      SearchFilter floored = ask(question, 50);
      floored.minScore = floor;
      std::set<std::int64_t> expected;
      for (const SearchHit& h : all.hits) {
        if (h.relevance >= floor) expected.insert(h.row.id);
      }
      const std::vector<std::int64_t> got = ids(searchMemories(store, floored));
      EXPECT_EQ(std::set<std::int64_t>(got.begin(), got.end()), expected) << question << " at " << floor;
    }
  }
  // Pages: the second goes on where the first stopped, and the first says that more follow.
  SearchFilter first = ask("ship it", 2);
  const SearchResult page1 = searchMemories(store, first);
  ASSERT_EQ(page1.hits.size(), 2U);
  EXPECT_TRUE(page1.more);
  first.offset = 2;
  const SearchResult page2 = searchMemories(store, first);
  ASSERT_FALSE(page2.hits.empty());
  const std::vector<std::int64_t> wholeIds = ids(searchMemories(store, ask("ship it", 4)));
  EXPECT_EQ(page2.hits[0].row.id, wholeIds[2]);
  // By meaning alone.
  SearchFilter meaning = ask("passwort");
  meaning.mode = SearchMode::meaning;
  EXPECT_TRUE(ids(searchMemories(store, meaning)).empty()) << "no memory is near a word none holds";

  // A memory stored after the start is found by meaning once its vector is in.
  const std::int64_t secret = add(note("Where the credential for the vault lives", "alpha"));
  ASSERT_TRUE(waitForVectors(store, std::chrono::seconds(60)));
  EXPECT_EQ(ids(searchMemories(store, meaning)), (std::vector<std::int64_t>{secret}));
}

// Another member's private memory is never found by meaning, nor counted in a total, whichever
// list would find it; its author finds it; the store's filter of the nearest (filterMemories)
// keeps to what the viewer sees.
TEST_P(SemanticTest, RecallByMeaningFindsWhatTheViewerSeesOnly) {
  Memory hidden = note("Release rollout checklist for the web app", "alpha", {"ops"}, "procedure", "ana");
  hidden.scope = MemoryScope::private_;
  const std::int64_t anas = add(hidden);
  const std::int64_t shared = add(note("Ausrollen der App: Schritte", "alpha", {"ops"}, "procedure", "ana"));
  Memory bobs = note("Ship the hotfix before Friday", "alpha", {"ops"}, "procedure", "bob");
  bobs.scope = MemoryScope::private_;
  const std::int64_t bobsId = add(bobs);
  for (int i = 0; i < 10; ++i) add(note("Unrelated note " + std::to_string(i) + " about the weather", "alpha"));
  startWith(std::make_shared<ConceptEmbedder>());
  ASSERT_TRUE(waitForVectors(store, std::chrono::seconds(60)));

  struct Case {
    const char* name;
    Viewer viewer;
    std::set<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"shared only", Viewer{}, {shared}},
      {"ana", Viewer::of("ana"), {anas, shared}},
      {"bob", Viewer::of("bob"), {shared, bobsId}},
      {"everything", Viewer::all(), {anas, shared, bobsId}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const SearchMode mode : {SearchMode::fused, SearchMode::meaning}) {
      SearchFilter filter = ask("ship it", 20);
      filter.mode = mode;
      filter.viewer = c.viewer;
      const SearchResult found = searchMemories(store, filter);
      const std::vector<std::int64_t> got = ids(found);
      EXPECT_EQ(std::set<std::int64_t>(got.begin(), got.end()), c.expected) << (mode == SearchMode::fused ? "fused" : "meaning");
      EXPECT_EQ(found.total, static_cast<std::int64_t>(c.expected.size()));
    }
    // The nearest, as the index lists them, filtered by the store: in the order asked, the
    // viewer's own only (a project filter on the way, as a search sets it).
    SearchFilter filter = ask("ship it");
    filter.viewer = c.viewer;
    filter.project = "alpha";
    std::vector<SearchHit> kept;
    ASSERT_EQ(filterMemories(store, filter, {bobsId, anas, shared}, kept).message, "");
    std::vector<std::int64_t> keptIds;
    for (const SearchHit& hit : kept) keptIds.push_back(hit.row.id);
    std::vector<std::int64_t> expected;
    for (const std::int64_t id : {bobsId, anas, shared}) {
      if (c.expected.contains(id)) expected.push_back(id);
    }
    EXPECT_EQ(keptIds, expected);
    for (const SearchHit& hit : kept) {
      EXPECT_EQ(hit.row.memory.scope, hit.row.id == shared ? MemoryScope::shared : MemoryScope::private_);
    }
  }
}

// A question that shares a memory's words keeps the first answers of the words: a memory found
// by meaning alone comes after the first three by words (rank constant 3, meaning weighted 0.6),
// and before the weak tail of the words' list; a question in other words is answered by meaning.
TEST_P(SemanticTest, TheFirstAnswersByWordsStayFirstAndTheMeaningFillsBehindThem) {
  const std::int64_t checklist = add(note("Deploy script checklist\nRun the deploy script checklist before every deploy."));
  // Lexical hits of one word each, far from the question in meaning.
  for (const char* text : {"Checklist of the lunch menu at the cafeteria kantine",
                           "The script of the cafeteria menu, lunch and kantine",
                           "Lunch menu checklist: cafeteria, kantine, menu",
                           "Kantine menu script for lunch at the cafeteria",
                           "A cafeteria checklist for the lunch menu of the kantine",
                           "Cafeteria lunch: the kantine menu and its script"}) {
    add(note(text));
  }
  // Near in meaning, no word of the question.
  const std::int64_t rollout = add(note("Ship the release: rollout, rollout"));
  for (int i = 0; i < 10; ++i) add(note("Unrelated note " + std::to_string(i) + " about the weather"));
  startWith(std::make_shared<ConceptEmbedder>());
  ASSERT_TRUE(waitForVectors(store, std::chrono::seconds(60)));

  SearchFilter byWords = ask("deploy script checklist", 10);
  byWords.mode = SearchMode::words;
  const std::vector<std::int64_t> lexical = ids(searchMemories(store, byWords));
  ASSERT_EQ(lexical.size(), 7U);
  ASSERT_EQ(lexical[0], checklist);
  const SearchResult fused = searchMemories(store, ask("deploy script checklist", 10));
  const std::vector<std::int64_t> got = ids(fused);
  ASSERT_EQ(got.size(), 8U);
  EXPECT_EQ(std::vector<std::int64_t>(got.begin(), got.begin() + 3), std::vector<std::int64_t>(lexical.begin(), lexical.begin() + 3));
  EXPECT_TRUE(fused.hits[0].byWords && fused.hits[0].byMeaning);
  const auto at = [&](std::int64_t id) { return std::find(got.begin(), got.end(), id) - got.begin(); };
  EXPECT_GE(at(rollout), 3);
  EXPECT_LT(at(rollout), at(lexical.back()));
  // Pages are cut from the same list.
  SearchFilter second = ask("deploy script checklist", 3);
  second.offset = 3;
  EXPECT_EQ(ids(searchMemories(store, second)), std::vector<std::int64_t>(got.begin() + 3, got.begin() + 6));
  // In other words, and in another language: found by meaning.
  for (const char* question : {"how do we ship it", "Wann ausrollen?"}) {
    const std::vector<std::int64_t> found = ids(searchMemories(store, ask(question, 3)));
    ASSERT_FALSE(found.empty()) << question;
    EXPECT_EQ(found[0], rollout) << question;
  }
}

INSTANTIATE_TEST_SUITE_P(, SemanticTest, ::testing::Values("sqlite", "postgres"));

TEST(SemanticKeeper, AStoppedBackfillGoesOnWhereItStoppedAfterARestart) {
  const testsupport::TempDir dir;
  const std::string path = dir.path() + "/memories.db";
  constexpr int kMemories = 160;
  {
    Store store;
    ASSERT_EQ(openStore(store, path, OpenMode::readWrite, {.sync = SyncSetting::normal}), "");
    for (int i = 0; i < kMemories; ++i) {
      ASSERT_EQ(rememberMemory(store, note("Deploy note number " + std::to_string(i))).error.message, "");
    }
    auto slow = std::make_shared<ConceptEmbedder>();
    slow->delay = std::chrono::milliseconds(5);
    SemanticSettings settings;
    settings.embedder = slow;
    settings.threads = 1;
    ASSERT_EQ(startSemantic(store, settings), "");
    // Stopped once some of the memories have their vectors, the way a stop or a crash would.
    std::vector<VectorModelCount> counts;
    std::int64_t memories = 0;
    for (int tries = 0; tries < 20000; ++tries) {
      ASSERT_EQ(vectorModels(store, counts, memories).message, "");
      if (!counts.empty() && counts[0].vectors >= 8) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    closeStore(store);
  }
  Store store;
  ASSERT_EQ(openStore(store, path, OpenMode::readWrite, {.sync = SyncSetting::normal}), "");
  std::vector<VectorModelCount> counts;
  std::int64_t memories = 0;
  ASSERT_EQ(vectorModels(store, counts, memories).message, "");
  ASSERT_EQ(counts.size(), 1U);
  const std::int64_t before = counts[0].vectors;
  ASSERT_GE(before, 8);
  ASSERT_LT(before, kMemories) << "the first run was to stop before the end";
  auto counting = std::make_shared<ConceptEmbedder>();
  SemanticSettings settings;
  settings.embedder = counting;
  settings.threads = 2;
  settings.poll = std::chrono::milliseconds(20);
  ASSERT_EQ(startSemantic(store, settings), "");
  ASSERT_TRUE(waitForVectors(store, std::chrono::seconds(60)));
  // Only the memories without a vector were embedded, each once.
  EXPECT_EQ(counting->passages.load(), kMemories - before);
  ASSERT_EQ(vectorModels(store, counts, memories).message, "");
  EXPECT_EQ(counts[0].vectors, kMemories);
  EXPECT_EQ(semanticState(store).vectors, kMemories);
}

TEST(SemanticKeeper, ANewModelServesOnlyOnceEveryMemoryHasItsVector) {
  Store store;
  ASSERT_EQ(openStore(store, ":memory:", OpenMode::readWrite), "");
  for (int i = 0; i < 40; ++i) ASSERT_EQ(rememberMemory(store, note("Deploy note " + std::to_string(i))).error.message, "");
  {
    SemanticSettings settings;
    settings.embedder = std::make_shared<ConceptEmbedder>("test/old");
    ASSERT_EQ(startSemantic(store, settings), "");
    ASSERT_TRUE(waitForVectors(store, std::chrono::seconds(60)));
    stopSemantic(store);
  }
  SemanticSettings settings;
  auto slow = std::make_shared<ConceptEmbedder>("test/new");
  slow->delay = std::chrono::milliseconds(3);
  settings.embedder = slow;
  settings.previous = std::make_shared<ConceptEmbedder>("test/old");
  settings.threads = 1;
  settings.poll = std::chrono::milliseconds(20);
  ASSERT_EQ(startSemantic(store, settings), "");
  EXPECT_EQ(semanticState(store).serving, "test/old");
  EXPECT_FALSE(idsOf(searchMemories(store, ask("ship", 3))).empty());
  ASSERT_TRUE(waitForVectors(store, std::chrono::seconds(60)));
  for (int tries = 0; tries < 5000 && semanticState(store).serving != "test/new"; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(semanticState(store).serving, "test/new");
  std::vector<VectorModelCount> counts;
  std::int64_t memories = 0;
  ASSERT_EQ(vectorModels(store, counts, memories).message, "");
  ASSERT_EQ(counts.size(), 1U) << "the old model's vectors were to go";
  EXPECT_EQ(counts[0].model, "test/new");
}

TEST(VectorIndexTest, TheGraphFindsWhatTheExactSearchFinds) {
  constexpr int kDims = 32;
  VectorIndex index(kDims, {.exactUpTo = 500, .links = 16, .buildBreadth = 100});
  std::mt19937 random(7);
  std::normal_distribution<float> normal;
  const auto unit = [&] {
    std::vector<float> v(kDims);
    double norm = 0;
    for (auto& x : v) {
      x = normal(random);
      norm += static_cast<double>(x) * x;
    }
    for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm));
    return v;
  };
  for (int i = 1; i <= 2000; ++i) index.put(i, unit());
  EXPECT_TRUE(index.approximate());
  EXPECT_EQ(index.size(), 2000U);
  int found = 0;
  for (int q = 0; q < 50; ++q) {
    const auto query = unit();
    const auto exact = index.nearest(query, 10, true);
    const auto graph = index.nearest(query, 10);
    ASSERT_EQ(exact.size(), 10U);
    std::set<std::int64_t> truth;
    for (const auto& n : exact) truth.insert(n.id);
    for (const auto& n : graph) found += truth.count(n.id) ? 1 : 0;
  }
  EXPECT_GE(found, 450) << "recall at 10 of the graph against the exact search";
  // A vector put again replaces the one before, in the graph too.
  const auto moved = unit();
  index.put(5, moved);
  EXPECT_EQ(index.nearest(moved, 1).at(0).id, 5);
  EXPECT_EQ(index.size(), 2000U);
  // Among a few ids only.
  const auto among = index.nearestAmong(moved, {5, 6, 7}, 2);
  ASSERT_EQ(among.size(), 2U);
  EXPECT_EQ(among[0].id, 5);
  EXPECT_NEAR(among[0].similarity, 1.0f, 1e-5f);
  // A vector of another length is left out.
  index.put(9999, {1.0f});
  EXPECT_EQ(index.size(), 2000U);
}

}  // namespace
}  // namespace service
