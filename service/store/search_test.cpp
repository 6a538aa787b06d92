// Tests of recall: one small fixture per ranking rule, the tokenizer's identifiers and
// scripts, the query word rules, and the upgrade of a version-2 database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <string>
#include <vector>

#include "service/store/both_stores_test_fixture.h"
#include "service/store/query_words.h"
#include "service/store/sqlite/support.h"
#include "service/store/store.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/run_binary.h"

namespace service {
namespace {

// Checks which memories a search returns and in what order, by storing short texts and comparing
// their ids with the ids of the hits. The SearchTest cases run on an in-memory SQLite store, and
// the RecallRules cases run once for each store named at their instantiation. The QueryWords test
// calls the query splitter directly with no store, and the upgrade test works on a database file
// that it closes and reopens. Ranking tests store a memory that should win beside rivals built to
// beat it on some simpler measure, such as word count, length or age.
Memory note(std::string content, std::optional<std::string> project = std::nullopt,
            std::vector<std::string> tags = {}) {
  Memory m;
  m.server = "dunmere-agent";
  m.type = "observation";
  m.content = std::move(content);
  m.tags = std::move(tags);
  m.project = std::move(project);
  m.confidence = 0.8;
  return m;
}

// Texts of scripts written without spaces.
constexpr const char* kPoolLimit =  // 数据库连接池上限是二十
    "\xE6\x95\xB0\xE6\x8D\xAE\xE5\xBA\x93\xE8\xBF\x9E\xE6\x8E\xA5\xE6\xB1\xA0\xE4\xB8\x8A"
    "\xE9\x99\x90\xE6\x98\xAF\xE4\xBA\x8C\xE5\x8D\x81";
constexpr const char* kTimeout = "\xE8\xBF\x9E\xE6\x8E\xA5\xE8\xB6\x85\xE6\x97\xB6";  // 连接超时
constexpr const char* kThaiSettings =  // การตั้งค่าฐานข้อมูล
    "\xE0\xB8\x81\xE0\xB8\xB2\xE0\xB8\xA3\xE0\xB8\x95\xE0\xB8\xB1\xE0\xB9\x89\xE0\xB8\x87"
    "\xE0\xB8\x84\xE0\xB9\x88\xE0\xB8\xB2\xE0\xB8\x90\xE0\xB8\xB2\xE0\xB8\x99\xE0\xB8\x82"
    "\xE0\xB9\x89\xE0\xB8\xAD\xE0\xB8\xA1\xE0\xB8\xB9\xE0\xB8\xA5";

class SearchTest : public ::testing::Test {
 protected:
  void open(int bound = kSearchRankBound) {
    ASSERT_EQ(openStore(store, ":memory:", OpenMode::readWrite, {.searchRankBound = bound}), "");
  }
  std::int64_t add(const Memory& m) {
    const InsertResult r = insertMemory(store, m, "2025-03-01T09:30:00.000Z");
    EXPECT_EQ(r.error.message, "");
    return r.id;
  }
  std::vector<std::int64_t> find(const std::string& query, int limit = 10) {
    const SearchResult found = searchMemories(store, {query, {}, {}, {}, limit});
    EXPECT_EQ(found.error.message, "");
    std::vector<std::int64_t> ids;
    for (const auto& hit : found.hits) ids.push_back(hit.row.id);
    return ids;
  }
  Store store;
};

TEST_F(SearchTest, CommonWordsOrderTheMemoriesTheRareWordsFound) {
  open(4);
  // The rare word HMAC is in 2 memories, within the bound of 4, while signature and format are in
  // 9 each, beyond it. Only this memory has all three.
  const std::int64_t answer = add(note("The HMAC signature format for broadcast requests: hex of SHA-256."));
  // Repeats HMAC but has neither signature nor format, so scoring by the rare word alone would
  // favour it.
  add(note("HMAC keys rotate monthly; the HMAC secret lives in the vault."));  // the rare word twice
  for (int i = 0; i < 8; ++i) add(note("Signature checks and the log format, item " + std::to_string(i) + "."));
  // Filler without any query word. It makes signature and format occur in 9 of 70 memories;
  // without it they would be in 9 of 10 and say little about relevance.
  for (int i = 0; i < 60; ++i) add(note("Unrelated note " + std::to_string(i) + " about the weather."));
  EXPECT_EQ(find("HMAC signature format").front(), answer);
}

TEST_F(SearchTest, AnOldMemoryOfCommonWordsIsFoundPastTheWindowOfNewestMatches) {
  open(4);
  // Stored first, and the only memory with both words. The loops below bring type and system to 11
  // memories each, so the newest 4 matches of either word leave this one out.
  const std::int64_t old =
      add(note("Type system\n\nEvery value carries its type; the system checks them when loading."));
  for (int i = 0; i < 10; ++i) add(note("The type of report " + std::to_string(i) + " is weekly."));
  for (int i = 0; i < 10; ++i) add(note("The build system ran job " + std::to_string(i) + "."));
  EXPECT_EQ(find("type system").front(), old);
  // Here "the" occurs in all 21 memories and "work" in none, so the extra words of the question
  // must not push the answer down.
  EXPECT_EQ(find("how does the type system work").front(), old);
}

// The old memory that answers the question holds both its words in its heading; newer ones hold
// them too, more weakly: in a heading alone, or scattered through long bodies. Each window of the
// newest matches (of either word, of the headings, of both words) is full of the newer ones, and
// the old memory is still found first: its words' impact bands are ranked whole.
TEST_F(SearchTest, AnOldMemoryWhereTheWordsWeighMostRanksFirstBehindAnyNumberOfNewerOnes) {
  open(4);
  const std::int64_t old = add(note("Retry budget\n\nThe retry budget caps retries at ten per minute per tenant."));
  std::string filler;
  for (int k = 0; k < 60; ++k) filler += " filler" + std::to_string(k % 7);
  for (int i = 0; i < 12; ++i) add(note("Retry notes " + std::to_string(i) + "\n\nSee the runbook." + filler));
  for (int i = 0; i < 30; ++i) {
    add(note("Weekly report " + std::to_string(i) + "\n\nThe budget was" + filler + " and a retry" + filler + "."));
  }
  EXPECT_EQ(find("retry budget").front(), old);
  const SearchResult best = searchMemories(store, {"retry budget", {}, {}, {}, 1});
  ASSERT_EQ(best.hits.size(), 1u);
  EXPECT_EQ(best.hits[0].row.id, old);
  EXPECT_TRUE(best.exact) << "no memory left out can score more";
}

// Whenever a bounded search says its answer is exact, it is the answer of a search that ranks
// every memory holding a word (a bound no word exceeds): the same memories in the same order.
TEST(SearchExactness, AnAnswerProvenExactIsTheAnswerOfRankingEveryMemory) {
  Store bounded;
  Store everything;
  ASSERT_EQ(openStore(bounded, ":memory:", OpenMode::readWrite, {.searchRankBound = 8}), "");
  ASSERT_EQ(openStore(everything, ":memory:", OpenMode::readWrite, {.searchRankBound = 1000000}), "");
  static const char* const kWords[] = {"cache", "deploy", "retry", "queue", "token", "schema", "index", "tenant",
                                       "budget", "worker", "shard", "backup"};
  std::uint32_t state = 12345;
  const auto next = [&](std::uint32_t n) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % n;
  };
  for (int i = 0; i < 400; ++i) {
    std::string text;
    if (next(3) == 0) text += std::string(kWords[next(12)]) + " " + kWords[next(12)] + "\n\n";
    const std::uint32_t length = 20 + next(i % 5 == 0 ? 400 : 150);
    for (std::uint32_t k = 0; k < length; ++k) {
      text += next(20) == 0 ? std::string(kWords[next(12) * next(12) / 11]) : "w" + std::to_string(next(3000));
      text += ' ';
    }
    const Memory m = note(text, next(4) == 0 ? std::optional<std::string>("shop") : std::nullopt);
    ASSERT_EQ(insertMemory(bounded, m, "2025-03-01T09:30:00.000Z").error.message, "");
    ASSERT_EQ(insertMemory(everything, m, "2025-03-01T09:30:00.000Z").error.message, "");
  }
  int proven = 0;
  for (const char* query : {"cache", "deploy retry", "queue token schema", "index tenant", "budget worker shard",
                            "backup cache deploy", "shop cache", "retry", "token"}) {
    for (const int limit : {1, 3, 10}) {
      SCOPED_TRACE(std::string(query) + ", limit " + std::to_string(limit));
      const SearchResult all = searchMemories(everything, {query, {}, {}, {}, limit});
      const SearchResult some = searchMemories(bounded, {query, {}, {}, {}, limit});
      ASSERT_EQ(all.error.message, "");
      ASSERT_EQ(some.error.message, "");
      EXPECT_TRUE(all.exact);
      if (!some.exact) continue;
      ++proven;
      std::vector<std::int64_t> a;
      std::vector<std::int64_t> b;
      for (const auto& hit : all.hits) a.push_back(hit.row.id);
      for (const auto& hit : some.hits) b.push_back(hit.row.id);
      EXPECT_EQ(b, a);
    }
  }
  EXPECT_GT(proven, 8) << "the bands prove many of these answers";
}

TEST_F(SearchTest, QueryWordsStandingTogetherRankAboveScatteredOnes) {
  open();
  const std::int64_t together = add(note("Retry budget exceeded when the queue stalls at night."));
  // Has both words too, but apart and in reverse order. It is the shorter text, so a score that
  // favours short texts would put it first.
  add(note("Budget: see the notes, then retry."));
  for (int i = 0; i < 20; ++i) add(note("Unrelated note " + std::to_string(i) + " about the weather."));
  EXPECT_EQ(find("retry budget").front(), together);
}

// The rules of recall that hold on both stores.
class RecallRules : public BothStoresTest {
 protected:
  std::vector<std::int64_t> find(const std::string& query) {
    const SearchResult found = searchMemories(store, {query, {}, {}, {}, 10});
    EXPECT_EQ(found.error.message, "");
    std::vector<std::int64_t> ids;
    for (const auto& hit : found.hits) ids.push_back(hit.row.id);
    return ids;
  }
};

TEST_P(RecallRules, IdentifiersAreFoundByTheirPartsAndByTheWhole) {
  const std::int64_t camel = add(note("Call FindAnyObjectByType once at startup, not per frame."));
  const std::int64_t jwt = add(note("JwtSecurityTokenHandler validates the bearer on each request."));
  const std::int64_t snake = add(note("Raise max_batch_size to 512 for the importer."));
  const std::int64_t kebab = add(note("The billing-api answers with a 402 on a lapsed card."));
  const std::int64_t path = add(note("The ranking lives in service/store/ranking.cpp and the words in query_words.h."));
  const std::int64_t version = add(note("Upgrade the driver to 7.10.0 before the cut-over."));
  // Holds 7, 10 and 0 as separate numbers, so a query for 7.10.0 that was split at its dots would
  // match this memory as well.
  const std::int64_t digits = add(note("We keep 7 replicas, 10 shards and 0 spares; see page 7 and table 10."));
  const std::int64_t code = add(note("The error E0308 means mismatched types."));
  static const struct {
    const char* query;
    std::int64_t first;
  } kCases[] = {
      {"FindAnyObject", camel},
      {"FindAnyObjectByType", camel},
      {"find object by type", camel},
      {"jwt security token handler", jwt},
      {"JwtSecurityTokenHandler", jwt},
      {"batch size", snake},
      {"max_batch_size", snake},
      {"billing api", kebab},
      {"billing-api", kebab},
      {"ranking.cpp", path},
      {"service/store/ranking.cpp", path},
      {"query_words.h", path},
      {"store ranking", path},
      {"7.10.0", version},
      {"E0308", code},
  };
  // Runs once all eight memories are stored, so each query competes with the other seven. Only the
  // first hit is fixed; weaker matches may follow it.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    const auto ids = find(c.query);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), c.first);
  }
  // The words after an identifier keep their own tokens.
  const std::int64_t after = add(note("Built on NestJS 11 with TimescaleDB queue workers."));
  // In the text, 11 follows NestJS and queue follows TimescaleDB, two names with a change of case
  // inside. Full equality also shows that no earlier memory answers to these words.
  EXPECT_EQ(find("queue"), std::vector<std::int64_t>{after});
  EXPECT_EQ(find("11"), std::vector<std::int64_t>{after});
  // A version is asked for as a unit, not as its digits.
  EXPECT_EQ(find("7.10.0"), std::vector<std::int64_t>{version});
  EXPECT_EQ(find("7").front(), digits);
}

TEST_P(RecallRules, AMatchInTheHeadingLineCountsMoreThanOneInTheBody) {
  // The words deploy and steps are in the heading alone and not repeated below it, so only the
  // weight of the heading can lift this longer text above the next one.
  const std::int64_t heading =
      add(note("Deploy steps\n\nBuild the image, push it to the registry, then roll it out to each"
               " cluster in turn and watch the error rate."));
  add(note("Notes\n\nThe deploy steps live in the wiki."));  // shorter, newer, the words in its body
  EXPECT_EQ(find("deploy steps").front(), heading);
  // A one-line memory has no heading: its words are body words.
  const std::int64_t line = add(note("Cache rules: the cache keeps an entry for an hour"));
  EXPECT_EQ(find("cache rules"), std::vector<std::int64_t>{line});
}

TEST_P(RecallRules, AProjectNamedInTheQuestionBoostsItsMemories) {
  // Contains build once, while the shop memory has it three times. On the words alone the other
  // would lead, so the project name has to tip the order.
  const std::int64_t ours = add(note("Build\n\nRun make in the root folder.", "ActorForth"));
  add(note("Build\n\nRun make in the root folder to build everything, then build the docs.", "shop"));
  EXPECT_EQ(find("how to build ActorForth").front(), ours);
  EXPECT_EQ(find("how to build actorforth").front(), ours);
  // Not a filter: the other project's memory is still found.
  EXPECT_EQ(find("how to build ActorForth").size(), 2u);
  // A project name that is an ordinary word only boosts; memories without the word stay out.
  add(note("Nothing about it here.", "ops"));
  // Three memories are stored by now. The newest belongs to project ops but has neither query word
  // in its text, so the two hits are the Build memories.
  EXPECT_EQ(find("ops build").size(), 2u);
}

// A question of many words is answered, whatever the number of words: 64 indexed words once
// needed more arguments than SQLite gives a function. Of a pasted paragraph the rarest words
// decide: the one memory holding its rare words comes first, though every common word of it is
// held by many others.
TEST_P(RecallRules, LongQuestionsAreAnsweredByTheirRarestWords) {
  static const char* const kCommon[] = {"service", "release", "build", "deploy", "test", "cache", "queue", "retry"};
  std::string routine;
  for (const char* word : kCommon) routine += std::string(" ") + word;
  for (int i = 0; i < 40; ++i) add(note("Routine note " + std::to_string(i) + ":" + routine));
  const std::int64_t answer = add(note("The quokka migration moved the wombat ledger to the new platypus cluster."));
  for (int i = 0; i < 20; ++i) add(note("Another service release note " + std::to_string(i) + " about cache and retry."));
  // 64 distinct indexed words, 447 bytes and more.
  std::string sixtyFour = "quokka wombat";
  for (int i = 0; sixtyFour.size() < 460; ++i) sixtyFour += " w" + std::to_string(i) + "x";
  const auto words = queryWords(sixtyFour);
  ASSERT_GE(words.size(), 64u);
  std::string paragraph;
  for (int i = 0; i < 600; ++i) {
    if (i == 300) paragraph += "platypus quokka ";
    // Common words, and 80 words no memory holds: the first 64 words written hold no rare one.
    paragraph += i % 2 == 0 ? std::string(kCommon[i / 2 % 8]) + " " : "c" + std::to_string(i / 2 % 80) + "y ";
  }
  ASSERT_LE(paragraph.size(), limits::kRecallQuery.bytes());
  ASSERT_GT(queryWords(paragraph).size(), 64u);
  for (const std::string& query : {sixtyFour, paragraph}) {
    SCOPED_TRACE(query.substr(0, 60));
    const auto ids = find(query);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), answer);
  }
}

// A word inside a run of a script written without spaces is found on both stores.
TEST_P(RecallRules, WordsInsideChineseAndThaiRunsAreFound) {
  const std::int64_t pool = add(note(kPoolLimit));
  const std::int64_t timeout = add(note(kTimeout));
  const std::int64_t thai = add(note(kThaiSettings));
  add(note("English only: the connection pool limit is twenty."));
  static const struct {
    const char* query;
    std::vector<std::int64_t> (*expected)(std::int64_t, std::int64_t, std::int64_t);
  } kCases[] = {
      {"\xE8\xBF\x9E\xE6\x8E\xA5\xE6\xB1\xA0\xE4\xB8\x8A\xE9\x99\x90",  // 连接池上限, inside a longer run
       [](std::int64_t p, std::int64_t, std::int64_t) { return std::vector<std::int64_t>{p}; }},
      {"\xE8\xB6\x85\xE6\x97\xB6",  // 超时
       [](std::int64_t, std::int64_t t, std::int64_t) { return std::vector<std::int64_t>{t}; }},
      {"\xE0\xB8\x90\xE0\xB8\xB2\xE0\xB8\x99\xE0\xB8\x82\xE0\xB9\x89\xE0\xB8\xAD\xE0\xB8\xA1\xE0\xB8\xB9"
       "\xE0\xB8\xA5",  // ฐานข้อมูล
       [](std::int64_t, std::int64_t, std::int64_t h) { return std::vector<std::int64_t>{h}; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(find(c.query), c.expected(pool, timeout, thai));
  }
  const auto both = find("\xE8\xBF\x9E\xE6\x8E\xA5");  // 连接: in both Chinese memories
  EXPECT_EQ(std::set<std::int64_t>(both.begin(), both.end()), (std::set<std::int64_t>{pool, timeout}));
}

// Relevance is comparable across questions: a memory that answers the question scores high, one
// that shares a word with an unrelated question low; a floor (minScore) leaves out the poor
// matches and keeps the good ones.
TEST_P(RecallRules, RelevanceTellsAGoodMatchFromAPoorOneAndAFloorLeavesThePoorOut) {
  const std::int64_t deploy =
      add(note("Deploy steps\n\nBuild the image, push it to the registry, then roll it out to each cluster."));
  add(note("Weekly notes\n\nWe met in Paris and talked about the roadmap."));
  for (int i = 0; i < 10; ++i) add(note("Filler note " + std::to_string(i) + " about the build cache."));
  const auto search = [&](const char* query, double floor) {
    SearchFilter filter{query, {}, {}, {}, 10};
    filter.minScore = floor;
    const SearchResult found = searchMemories(store, filter);
    EXPECT_EQ(found.error.message, "");
    for (std::size_t i = 0; i < found.hits.size(); ++i) {
      EXPECT_GE(found.hits[i].relevance, std::max(floor, 0.0));
      EXPECT_LE(found.hits[i].relevance, 1.0);
      if (i > 0) {
        EXPECT_LE(found.hits[i].relevance, found.hits[i - 1].relevance);
      }
    }
    return found.hits;
  };
  const auto on = search("deploy steps", 0);
  ASSERT_FALSE(on.empty());
  EXPECT_EQ(on[0].row.id, deploy);
  EXPECT_GT(on[0].relevance, 0.5);
  const auto off = search("weather forecast for paris tomorrow", 0);
  ASSERT_EQ(off.size(), 1u) << "the note that names Paris";
  EXPECT_LT(off[0].relevance, 0.2);
  EXPECT_EQ(search("deploy steps", 0.3).at(0).row.id, deploy);
  EXPECT_TRUE(search("weather forecast for paris tomorrow", 0.3).empty());
}

// The highlights of a snippet cover matched words only, never the text's own "**" or what
// stands between two matches; the snippet is the text as written.
TEST_P(RecallRules, HighlightsCoverTheMatchedWordsAndNothingElse) {
  static const char* const kTexts[] = {
      "**Deploy** steps: the **deploy** script runs first",
      "A note with **bold** words and a deploy in the middle of **more bold**",
      "deploy**deploy** and ****deploy****",
      "Heading with deploy\n\n* list item one **deploy** two\n* `deploy --force` in code",
      "\xE2\x80\x94 deploy \xF0\x9F\x9A\x80 deploy",  // a dash and a rocket (four bytes)
  };
  for (const char* text : kTexts) add(note(text));
  const SearchResult found = searchMemories(store, {"deploy", {}, {}, {}, 10});
  ASSERT_EQ(found.error.message, "");
  ASSERT_EQ(found.hits.size(), std::size(kTexts));
  for (const auto& hit : found.hits) {
    SCOPED_TRACE(hit.row.memory.content);
    ASSERT_FALSE(hit.highlights.empty());
    std::size_t after = 0;
    for (const auto& [start, length] : hit.highlights) {
      ASSERT_LE(start + length, hit.snippet.size());
      EXPECT_GE(start, after) << "in order, apart";
      std::string word = hit.snippet.substr(start, length);
      for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(word, "deploy");
      after = start + length;
    }
    // The snippet is a piece of the text as written (with "…" where it cuts).
    std::string plain = hit.snippet;
    for (const std::string ellipsis = "\xE2\x80\xA6"; plain.find(ellipsis) != std::string::npos;)
      plain.erase(plain.find(ellipsis), ellipsis.size());
    EXPECT_NE(hit.row.memory.content.find(plain), std::string::npos) << hit.snippet;
  }
  // Offsets in UTF-16 units: the rocket counts two.
  for (const auto& hit : found.hits) {
    if (hit.row.memory.content.find("\xF0\x9F\x9A\x80") == std::string::npos) continue;
    const auto units = utf16Highlights(hit);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0], (std::pair<std::size_t, std::size_t>{2, 6}));
    EXPECT_EQ(units[1], (std::pair<std::size_t, std::size_t>{12, 6}));
  }
}

// As a word is typed, its beginning finds the words it begins (a prefix search); a plain search
// does not.
TEST_P(RecallRules, APrefixSearchFindsTheWordsTheLastWordBegins) {
  const std::int64_t deadlock = add(note("A deadlock on shutdown in the queue worker."));
  const std::int64_t deadline = add(note("The deadline for the release is Friday."));
  add(note("Nothing dead here, only a queue."));
  SearchFilter typed{"queue deadl", {}, {}, {}, 10};
  EXPECT_EQ(find("deadl"), std::vector<std::int64_t>{});
  typed.prefix = true;
  const SearchResult found = searchMemories(store, typed);
  ASSERT_EQ(found.error.message, "");
  ASSERT_FALSE(found.hits.empty());
  EXPECT_EQ(found.hits[0].row.id, deadlock) << "the queue and the word typed";
  std::set<std::int64_t> ids;
  for (const auto& hit : found.hits) ids.insert(hit.row.id);
  EXPECT_TRUE(ids.count(deadline) == 1);
  // Only the last word is a prefix.
  typed.query = "deadl queue";
  EXPECT_EQ(searchMemories(store, typed).hits.size(), 2u) << "the two memories holding queue";
}

// A search pages through its whole ranking: the pages put together are the one long answer,
// and the count says how many memories match.
TEST_P(RecallRules, PagesOfASearchAreTheRankingInPiecesWithItsCount) {
  for (int i = 0; i < 25; ++i) add(note("Cache note " + std::to_string(i) + (i % 3 == 0 ? " cache cache" : "")));
  add(note("Nothing to see"));
  const SearchResult whole = searchMemories(store, {"cache", {}, {}, {}, 25});
  ASSERT_EQ(whole.hits.size(), 25u);
  EXPECT_EQ(whole.total, 25);
  EXPECT_TRUE(whole.totalExact);
  EXPECT_FALSE(whole.more);
  std::vector<std::int64_t> paged;
  for (int offset = 0;; offset += 10) {
    SearchFilter page{"cache", {}, {}, {}, 10};
    page.offset = offset;
    const SearchResult got = searchMemories(store, page);
    ASSERT_EQ(got.error.message, "");
    EXPECT_EQ(got.total, 25);
    for (const auto& hit : got.hits) paged.push_back(hit.row.id);
    EXPECT_EQ(got.more, offset + 10 < 25);
    if (!got.more) break;
  }
  std::vector<std::int64_t> expected;
  for (const auto& hit : whole.hits) expected.push_back(hit.row.id);
  EXPECT_EQ(paged, expected);
}

// The lambda names each instance after its store, so a failure shows sqlite or postgres instead of
// an index. GoogleTest accepts only letters, digits and underscores in such names.
INSTANTIATE_TEST_SUITE_P(Stores, RecallRules, ::testing::Values("sqlite", "postgres"),
                         [](const ::testing::TestParamInfo<std::string>& store) { return store.param; });

TEST_F(SearchTest, WordsInsideTextWithoutSpacesAreFound) {
  open();
  const std::int64_t chinese = add(note(kPoolLimit));
  const std::int64_t other = add(note(kTimeout));
  const std::int64_t thai = add(note(kThaiSettings));
  EXPECT_EQ(find("\xE8\xBF\x9E\xE6\x8E\xA5\xE6\xB1\xA0\xE4\xB8\x8A\xE9\x99\x90"),
            std::vector<std::int64_t>{chinese});                                  // 连接池上限
  EXPECT_EQ(find("\xE8\xBF\x9E\xE6\x8E\xA5").size(), 2u);                         // 连接
  EXPECT_EQ(find("\xE8\xB6\x85\xE6\x97\xB6"), std::vector<std::int64_t>{other});  // 超时
  EXPECT_EQ(find("\xE0\xB8\x90\xE0\xB8\xB2\xE0\xB8\x99\xE0\xB8\x82\xE0\xB9\x89\xE0\xB8\xAD\xE0\xB8\xA1\xE0\xB8\xB9\xE0"
                 "\xB8\xA5"),
            std::vector<std::int64_t>{thai});  // ฐานข้อมูล
  // Broken UTF-8 around and inside a run is indexed and searched without harm.
  const std::int64_t broken = add(note("x\xFF\xE8\xBF\x9E\xE6\x8E\xA5\xE6\x8E\xE5\xBA\x93\xFE abcDef\x80_g.h"));
  EXPECT_EQ(searchMemories(store, {"\xFF\xE8\xBF \xE5\xBA\x93 Def", {}, {}, {}, 10}).error.message, "");
  EXPECT_EQ(find("\xE8\xBF\x9E\xE6\x8E\xA5").size(), 3u);
  ASSERT_TRUE(forgetMemory(store, broken).error.empty());
  const SearchResult found = searchMemories(store, {"\xE8\xB6\x85\xE6\x97\xB6", {}, {}, {}, 10});
  ASSERT_EQ(found.hits.size(), 1u);
  EXPECT_FALSE(found.hits[0].highlights.empty()) << found.hits[0].snippet;
}

TEST_F(SearchTest, TheIndexFollowsUpdatesOfContentTagsAndProject) {
  open();
  const std::int64_t id = add(note("Deploy steps\n\nRun the script.", "shop", {"ops"}));
  MemoryChange change;
  change.content = "Rollback steps\n\nRevert the release.";
  change.tags = std::vector<std::string>{"incident"};
  change.project = std::optional<std::string>("ledger");
  ASSERT_EQ(updateMemory(store, id, change).error.message, "");
  EXPECT_TRUE(find("deploy").empty());
  EXPECT_TRUE(find("ops").empty());
  EXPECT_EQ(find("rollback"), std::vector<std::int64_t>{id});
  EXPECT_EQ(find("incident"), std::vector<std::int64_t>{id});
  // Found by a tag alone: the snippet is the start of the text.
  EXPECT_EQ(searchMemories(store, {"incident", {}, {}, {}, 10}).hits.at(0).snippet,
            "Rollback steps\n\nRevert the release.");
  EXPECT_EQ(find("revert ledger"), std::vector<std::int64_t>{id});
  ASSERT_TRUE(forgetMemory(store, id).error.empty());
  EXPECT_TRUE(find("rollback").empty());
}

TEST(QueryWords, SplitIdentifiersAndKeepNumbersWhole) {
  using Kind = QueryWord::Kind;
  // The order of the words is compared too: parts come after all words of the query, so v2
  // precedes HTTP and Server. Filler words are dropped, even as a part (By), unless nothing else
  // is left, as with "the" alone. A version yields no parts.
  static const struct {
    const char* query;
    std::vector<std::pair<std::string, Kind>> words;
  } kCases[] = {
      {"how do we deploy the shop?", {{"deploy", Kind::word}, {"shop", Kind::word}}},
      {"the", {{"the", Kind::word}}},
      {"FindAnyObjectByType",
       {{"FindAnyObjectByType", Kind::whole},
        {"Find", Kind::part},
        {"Any", Kind::part},
        {"Object", Kind::part},
        {"Type", Kind::part}}},
      {"`7.10.0`", {{"7.10.0", Kind::whole}}},
      {"max_batch_size",
       {{"max_batch_size", Kind::whole}, {"max", Kind::part}, {"batch", Kind::part}, {"size", Kind::part}}},
      {"src/search.cpp,",
       {{"src/search.cpp", Kind::whole}, {"src", Kind::part}, {"search", Kind::part}, {"cpp", Kind::part}}},
      {"HTTPServer v2",
       {{"HTTPServer", Kind::whole}, {"v2", Kind::word}, {"HTTP", Kind::part}, {"Server", Kind::part}}},
      {"--force", {{"force", Kind::word}}},
      {"\"; DROP", {{"DROP", Kind::word}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    std::vector<std::pair<std::string, Kind>> got;
    for (const auto& w : queryWords(c.query)) got.emplace_back(w.text, w.kind);
    EXPECT_EQ(got, c.words);
  }
  // Each word and each neighbouring pair joined by a hyphen is a candidate, so "billing api" can
  // name the project billing-api. The filler word "the" appears only within pairs.
  EXPECT_EQ(projectNameCandidates("run the billing api tests"),
            (std::vector<std::string>{"run", "run-the", "the-billing", "billing", "billing-api", "api", "api-tests",
                                      "tests"}));
}

// One ranking on both stores: the same memories stored in the same order into each are ranked in
// the same order, by the same field weights, rarity and saturation, and their relevance agrees.
// Memories of one length, each word once in a field, and words that do not stand together: what
// the stores weigh differently has nothing to tell apart there (SQLite normalises the body by its
// length, adds the proximity bonus and counts a second occurrence in full, where PostgreSQL's
// ts_rank counts it a quarter).
TEST(PostgresBesideSqlite, TheSameMemoriesRankAlike) {
  testsupport::PostgresCluster& cluster = testsupport::sharedPostgresCluster();
  if (!cluster.ok()) GTEST_SKIP() << "no PostgreSQL cluster: " << cluster.error();
  Store sqlite;
  Store postgres;
  ASSERT_EQ(openStore(sqlite, ":memory:", OpenMode::readWrite), "");
  StoreSettings settings;
  settings.password = cluster.password();
  ASSERT_EQ(openStore(postgres, cluster.createDatabase(), OpenMode::readWrite, settings), "");
  static const char* const kTexts[] = {
      "Ledger notes\n\nalpha one two three four five six seven eight nine",
      "Ledger alpha\n\nbeta one two three four five six seven eight nine",
      "Ledger alpha\n\nalpha one two three four five six seven eight nine",
      "Ledger notes\n\nbeta one two three four five six seven eight alpha",
      "Ledger notes\n\ngamma one two three four five six seven eight nine",
      "Ledger gamma\n\ngamma one two three four five six seven eight beta",
      "Ledger notes\n\ndelta one two three four five six seven eight gamma",
      "Ledger notes\n\nzeta one two three four five six seven eight nine",
  };
  for (const char* text : kTexts) {
    const Memory m = note(text, std::nullopt, {std::string(text).find("zeta") != std::string::npos ? "alpha" : "misc"});
    ASSERT_EQ(insertMemory(sqlite, m, "2025-03-01T09:30:00.000Z").error.message, "");
    ASSERT_EQ(insertMemory(postgres, m, "2025-03-01T09:30:00.000Z").error.message, "");
  }
  for (const char* query : {"alpha", "gamma", "beta", "alpha delta", "gamma zeta", "delta"}) {
    SCOPED_TRACE(query);
    const SearchResult a = searchMemories(sqlite, {query, {}, {}, {}, 10});
    const SearchResult b = searchMemories(postgres, {query, {}, {}, {}, 10});
    ASSERT_EQ(a.error.message, "");
    ASSERT_EQ(b.error.message, "");
    std::vector<std::int64_t> x;
    std::vector<std::int64_t> y;
    for (const auto& hit : a.hits) x.push_back(hit.row.id);
    for (const auto& hit : b.hits) y.push_back(hit.row.id);
    EXPECT_EQ(x, y);
    for (std::size_t i = 0; i < a.hits.size() && i < b.hits.size(); ++i)
      EXPECT_NEAR(a.hits[i].relevance, b.hits[i].relevance, 0.15) << "hit " << i;
  }
}

// A version-2 database (one full-text field over the content, porter tokenizer) as the last
// release wrote it.
constexpr const char* kVersion2 =
    "CREATE TABLE memories (id INTEGER PRIMARY KEY AUTOINCREMENT, server TEXT NOT NULL, type TEXT NOT NULL,"
    " content TEXT NOT NULL, tags TEXT NOT NULL, project TEXT, confidence REAL NOT NULL, stored_at TEXT NOT NULL,"
    " identity INTEGER);"
    "CREATE INDEX memories_by_project ON memories(project, id);"
    "CREATE INDEX memories_by_identity ON memories(identity);"
    "CREATE VIRTUAL TABLE memories_fts USING fts5(content, content='memories', content_rowid='id',"
    " tokenize='porter unicode61 remove_diacritics 2');"
    "CREATE TRIGGER memories_fts_insert AFTER INSERT ON memories BEGIN"
    " INSERT INTO memories_fts(rowid, content) VALUES (new.id, new.content); END;"
    "CREATE TRIGGER memories_fts_delete AFTER DELETE ON memories BEGIN"
    " INSERT INTO memories_fts(memories_fts, rowid, content) VALUES ('delete', old.id, old.content); END;"
    "CREATE TRIGGER memories_fts_update AFTER UPDATE OF content ON memories BEGIN"
    " INSERT INTO memories_fts(memories_fts, rowid, content) VALUES ('delete', old.id, old.content);"
    " INSERT INTO memories_fts(rowid, content) VALUES (new.id, new.content); END;"
    "INSERT INTO memories (server, type, content, tags, project, confidence, stored_at) VALUES"
    " ('dunmere-agent', 'plan', 'Notes' || char(10) || char(10) || 'The deploy steps live in the wiki.', '[]', 'shop', "
    "0.8, 't1'),"
    " ('dunmere-agent', 'plan', 'Deploy steps' || char(10) || char(10) || 'Build the image, push it, roll it out to "
    "each"
    " cluster in turn and watch the error rate.', '[\"ops\"]', 'shop', 0.8, 't2'),"
    " ('dunmere-agent', 'bug', 'FindAnyObjectByType is slow', '[]', NULL, 0.6, 't3');"
    "PRAGMA user_version = 2;";

TEST(SearchUpgrade, AVersionTwoDatabaseIsIndexedAnewInPlace) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/v2.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, kVersion2, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE memories SET identity = id", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  {
    Store store;
    ASSERT_EQ(openStore(store, path, OpenMode::readWrite), "");
    const SearchResult found = searchMemories(store, {"deploy steps", {}, {}, {}, 10});
    ASSERT_EQ(found.error.message, "");
    ASSERT_EQ(found.hits.size(), 2u);
    EXPECT_EQ(found.hits[0].row.id, 2) << "the heading counts";
    EXPECT_EQ(searchMemories(store, {"FindAnyObject", {}, {}, {}, 10}).hits.size(), 1u);
    EXPECT_EQ(searchMemories(store, {"ops", {}, {}, {}, 10}).hits.size(), 1u) << "tags are indexed";
    ASSERT_EQ(rememberMemory(store, note("Deploy checklist\n\nTag the release.")).error.message, "");
    ASSERT_TRUE(forgetMemory(store, 1).error.empty());
    EXPECT_EQ(searchMemories(store, {"deploy", {}, {}, {}, 10}).hits.size(), 2u);
  }
  sqlite3* check = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &check), SQLITE_OK);
  ASSERT_EQ(sqlite::registerTokenizer(check), "");
  const auto integer = [&](const char* sql) { return sqlite::queryInteger(check, sql); };
  EXPECT_EQ(integer("PRAGMA user_version"), sqlite::kSchemaVersion);
  EXPECT_EQ(integer("SELECT count(*) FROM memories_fts_docsize"), integer("SELECT count(*) FROM memories"));
  EXPECT_EQ(integer("SELECT count(*) FROM pragma_table_info('memories_fts') WHERE name = 'heading'"), 1);
  EXPECT_EQ(integer("SELECT count(*) FROM memories_fts WHERE memories_fts MATCH 'deploy'"), 2);
  EXPECT_EQ(sqlite3_exec(check, "INSERT INTO memories_fts(memories_fts) VALUES ('integrity-check')", nullptr, nullptr,
                         nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(check);
  sqlite3_close(check);
  // Opening it again indexes nothing anew and keeps what is there.
  Store again;
  ASSERT_EQ(openStore(again, path, OpenMode::readWrite), "");
  EXPECT_EQ(searchMemories(again, {"deploy", {}, {}, {}, 10}).hits.size(), 2u);
}

}  // namespace
}  // namespace service
