// Full-text search over the memories, in named steps (see SqliteStore::search at the end):
//
//   expandPrefix     with SearchFilter::prefix, the last word as the indexed words it begins
//   wordPhrases      the query's words (query_words.h), each as an FTS5 phrase
//   countPhrases     how many memories hold each, up to the bound, from the newest; the rarest
//                    64 of a long question; then each word's band twins and the names the
//                    question may give a project (addTwinsAndProjects)
//   candidatePasses  the bounded sets of memories worth ranking, each an FTS5 expression
//   scorePasses      every candidate scored by all the query's words (tolv_rank), best first
//   provenExact      whether no memory left out can score more than the answer's last
//   countMatches     how many memories match, up to kSearchCount
//   readRows         the rows of the page asked for, with their relevance (mostPossible)
//   addSnippets      a short extract of each, its matches as ranges
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "service/store/query_words.h"
#include "service/store/sqlite/sqlite_store.h"

namespace service::sqlite {

namespace {

// A word quoted as an FTS5 phrase, so that nothing in it is read as query syntax; `mark` (a
// kHeadingMark or kProjectMark, or none) tells the tokenizer which field's tokens to ask for.
std::string phraseOf(const std::string& word, char mark = 0) {
  std::string phrase = "\"";
  if (mark != 0) phrase += mark;
  for (const char c : word) {
    if (c == '"') phrase += '"';
    phrase += c;
  }
  return phrase + '"';
}

// One phrase of a search and the newest memories holding it, as far as the search looks.
struct Phrase {
  enum class Role {
    word,     // a word of the query, in any field
    band,     // the memories in which a word weighs at least a band's floor (its band twin)
    project,  // a project the question may name
  };
  Role role = Role::word;
  std::string match;
  int group = -1;  // words: the word written in the query it comes from (a whole and its parts share it)
  bool part = false;
  std::vector<std::int64_t> newest;  // ids of up to bound + 1 memories holding it, newest first
  int band = 0;                      // bands: which (1 to kBands)
  std::string word;                  // bands: the match of the word
  bool banded = false;               // words: the index holds the word's band twins
};

struct Search {
  const SearchFilter& filter;
  std::string tagsJson;
  std::int64_t bound;
  bool filtered;
  bool authors;  // the database has the author column (readRows reads it)
  std::vector<Phrase> phrases;
  bool bands;    // the index holds the impact bands
  std::int64_t work;  // how many memories the band passes may rank
  std::int64_t maxId = 0;         // the newest memory's id
  double rows = 0;                // memories indexed, as tolv_rank counts them
  double meanBody = 1;            // their mean body size in positions
  sqlite3_stmt* probe = nullptr;  // newestMatching's statement, prepared on first use
  // Per word (its match), the bands from kBands down whose every memory was ranked.
  std::map<std::string, int> lowestBandRanked;
  // The words no memory holds: they take no part, but count in the most a memory could score.
  std::vector<Phrase> unheld;
  int version = 0;      // the database's schema (readRows reads the columns it has)
  bool byTime = false;  // the filter has a window in time

  bool isRare(const Phrase& p) const { return static_cast<std::int64_t>(p.newest.size()) <= bound; }
  template <typename Pred>
  std::vector<const Phrase*> select(Pred pred) const {
    std::vector<const Phrase*> out;
    for (const auto& p : phrases) {
      if (pred(p)) out.push_back(&p);
    }
    return out;
  }
  std::vector<const Phrase*> words() const {
    return select([](const Phrase& p) { return p.role == Phrase::Role::word; });
  }
};

// A prefix search: the query's last word (a plain word, as written last) stands for the indexed
// words it begins, at most kPrefixWords of them, those most memories hold first among the first
// kPrefixScan in the index's order (so that a prefix of one letter costs no more than a longer
// one). A word the prefix begins none of stays as it is.
constexpr int kPrefixScan = 64;

StoreError expandPrefix(sqlite3* db, std::vector<QueryWord>& words) {
  auto last = std::max_element(words.begin(), words.end(),
                               [](const QueryWord& a, const QueryWord& b) { return a.group < b.group; });
  if (last == words.end() || last->kind != QueryWord::Kind::word) return {};
  std::string prefix = last->text;
  for (char& c : prefix) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  if (execute(db, "CREATE VIRTUAL TABLE IF NOT EXISTS temp.memories_vocab USING fts5vocab(main, memories_fts, row)") !=
      SQLITE_OK) {
    return lastError(db, "cannot search");
  }
  std::string end = prefix;
  end.push_back('\xff');  // past every word that begins with the prefix
  Statement select;
  if (sqlite3_prepare_v2(db,
                         "SELECT term FROM (SELECT term, doc FROM temp.memories_vocab WHERE term >= ?1 AND term < ?2"
                         " LIMIT ?3) ORDER BY doc DESC, term LIMIT ?4",
                         -1, &select.stmt, nullptr) != SQLITE_OK ||
      bindText(select.stmt, 1, prefix) != SQLITE_OK || bindText(select.stmt, 2, end) != SQLITE_OK ||
      sqlite3_bind_int(select.stmt, 3, kPrefixScan) != SQLITE_OK ||
      sqlite3_bind_int(select.stmt, 4, kPrefixWords) != SQLITE_OK) {
    return lastError(db, "cannot search");
  }
  std::vector<std::string> terms;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(select.stmt)) == SQLITE_ROW) terms.push_back(columnText(select.stmt, 0));
  if (rc != SQLITE_DONE) return lastError(db, "cannot search");
  if (terms.empty()) return {};
  words.erase(last);
  int group = 0;
  for (const auto& w : words) group = std::max(group, w.group + 1);
  for (const auto& term : terms) {
    if (std::none_of(words.begin(), words.end(), [&](const QueryWord& w) { return w.text == term; }))
      words.push_back({term, QueryWord::Kind::word, group++});
  }
  return {};
}

// Step 1: the phrases of the query: its words (all of them, at first: countPhrases keeps the
// rarest kMaxQueryWords of a long question), each word's heading twin and the names it may give
// a project.
std::vector<Phrase> wordPhrases(const std::vector<QueryWord>& words) {
  std::vector<Phrase> phrases;
  for (const auto& word : words) {
    const bool part = word.kind == QueryWord::Kind::part;
    Phrase phrase;
    phrase.match = phraseOf(word.text);
    phrase.group = word.group;
    phrase.part = part;
    phrases.push_back(std::move(phrase));
  }
  return phrases;
}

void addTwinsAndProjects(sqlite3* db, Search& search, const std::vector<std::string>& texts) {
  std::vector<Phrase>& phrases = search.phrases;
  const std::size_t words = phrases.size();
  for (std::size_t i = 0; i < words && search.bands; ++i) {
    // A word the tokenizer asks for as one token has band twins; one of several (a run of a
    // script without spaces) has none.
    if (queryPositions(db, texts[i]) != 1) continue;
    phrases[i].banded = true;
    const std::string match = phrases[i].match;
    for (int band = 1; band <= kBands; ++band) {
      Phrase twin;
      twin.role = Phrase::Role::band;
      twin.match = "\"" + std::string(1, kBandMark) + static_cast<char>('0' + band) + match.substr(1);
      twin.band = band;
      twin.word = match;
      phrases.push_back(std::move(twin));
    }
  }
  const std::string& query = search.filter.query;
  if (phrases.empty()) return;
  for (const auto& name : projectNameCandidates(query)) {
    Phrase phrase;
    phrase.role = Phrase::Role::project;
    phrase.match = phraseOf(name, kProjectMark);
    phrases.push_back(std::move(phrase));
  }
}

// The newest memories (up to `limit`) that match `expression` and pass the filter. With a filter
// only the memories that pass it count, so that the bound never hides the memories asked for
// behind newer ones of other projects, types or tags; the walk then reads each memory's row.
StoreError newestMatching(sqlite3* db, Search& search, const std::string& expression, std::int64_t limit,
                          std::vector<std::int64_t>& out) {
  if (search.probe == nullptr) {
    const std::string sql =
        search.filtered
            ? "SELECT memories_fts.rowid FROM memories_fts JOIN memories AS m ON m.id = memories_fts.rowid"
              " WHERE memories_fts MATCH ?1 AND " +
                  filterSql(search.filter.viewer, search.version, 3, search.filter.author.has_value(),
                            search.byTime ? 7 : 0, RetiredMemories::included, search.filter.noProject) +
                  " ORDER BY memories_fts.rowid DESC LIMIT ?2"
            : "SELECT rowid FROM memories_fts WHERE memories_fts MATCH ?1 ORDER BY rowid DESC LIMIT ?2";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &search.probe, nullptr) != SQLITE_OK)
      return lastError(db, "cannot search");
  }
  struct {
    sqlite3_stmt* stmt;
  } probe{search.probe};
  ResetAfter reset{search.probe};
  int rc = bindText(probe.stmt, 1, expression);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(probe.stmt, 2, limit);
  if (rc == SQLITE_OK && search.filtered) {
    rc = bindFilter(probe.stmt, search.filter.viewer, 3, search.filter.project, search.filter.type, search.tagsJson, search.filter.author,
                    search.byTime ? 7 : 0, search.filter.since, search.filter.until);
  }
  if (rc != SQLITE_OK) return lastError(db, "cannot search");
  while ((rc = sqlite3_step(probe.stmt)) == SQLITE_ROW) out.push_back(sqlite3_column_int64(probe.stmt, 0));
  if (rc != SQLITE_DONE) return lastError(db, "cannot search");
  return {};
}

double estimatedHolders(const Search& search, const Phrase& p);

// Step 2: how many memories hold each phrase, up to bound + 1: a walk down the phrase's list of
// memories from the newest, without ranking any. Of more than kMaxQueryWords words the rarest
// are kept; then the twins and projects of the words kept are counted. Phrases no memory holds
// take no part.
StoreError countPhrases(sqlite3* db, Search& search, const std::vector<QueryWord>& words) {
  const auto count = [&](std::size_t from) -> StoreError {
    for (std::size_t i = from; i < search.phrases.size(); ++i) {
      Phrase& phrase = search.phrases[i];
      if (phrase.role == Phrase::Role::band) continue;  // a band is counted whole, as its pass is made
      if (auto error = newestMatching(db, search, phrase.match, search.bound + 1, phrase.newest); !error.empty())
        return error;
    }
    return {};
  };
  if (auto error = count(0); !error.empty()) return error;
  std::vector<std::string> texts;
  for (const auto& w : words) texts.push_back(w.text);
  if (search.phrases.size() > kMaxQueryWords) {
    std::vector<std::int64_t> holders;
    for (const auto& p : search.phrases)
      holders.push_back(p.newest.empty() ? 0 : static_cast<std::int64_t>(std::ceil(estimatedHolders(search, p))));
    std::vector<Phrase> counted = std::move(search.phrases);
    std::vector<QueryWord> numbered = words;
    for (std::size_t i = 0; i < numbered.size(); ++i) numbered[i].text = std::to_string(i);  // to find each again
    search.phrases.clear();
    std::vector<std::string> keptTexts;
    for (const auto& kept : rarestWords(numbered, holders, kMaxQueryWords)) {
      search.phrases.push_back(std::move(counted[std::stoul(kept.text)]));
      keptTexts.push_back(texts[std::stoul(kept.text)]);
    }
    texts = std::move(keptTexts);
  }
  const std::size_t wordCount = search.phrases.size();
  addTwinsAndProjects(db, search, texts);
  if (auto error = count(wordCount); !error.empty()) return error;
  for (const auto& p : search.phrases) {
    if (p.role == Phrase::Role::word && p.newest.empty()) search.unheld.push_back(p);
  }
  const auto unheld = [&](const Phrase& p) {
    if (p.role != Phrase::Role::band) return p.newest.empty();
    return std::none_of(search.phrases.begin(), search.phrases.end(), [&](const Phrase& w) {
      return w.role == Phrase::Role::word && w.match == p.word && !w.newest.empty();
    });
  };
  search.phrases.erase(std::remove_if(search.phrases.begin(), search.phrases.end(), unheld), search.phrases.end());
  if (search.words().empty()) search.phrases.clear();
  return {};
}

// What tolv_rank weighs by: the memories indexed and the mean body size (tolv_totals, read
// through a match of the first word).
StoreError readTotals(sqlite3* db, Search& search) {
  Statement select;
  if (sqlite3_prepare_v2(db, "SELECT tolv_totals(memories_fts) FROM memories_fts WHERE memories_fts MATCH ?1 LIMIT 1",
                         -1, &select.stmt, nullptr) != SQLITE_OK ||
      bindText(select.stmt, 1, search.words().front()->match) != SQLITE_OK) {
    return lastError(db, "cannot search");
  }
  const int rc = sqlite3_step(select.stmt);
  if (rc == SQLITE_ROW && sqlite3_column_bytes(select.stmt, 0) == static_cast<int>((1 + kColumns) * sizeof(double))) {
    double totals[1 + kColumns];
    std::memcpy(totals, sqlite3_column_blob(select.stmt, 0), sizeof totals);
    search.rows = totals[0];
    search.meanBody = totals[2];
    return {};
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return lastError(db, "cannot search");
  return {};
}

std::string joined(const std::vector<const Phrase*>& phrases, const char* op) {
  std::string expression;
  for (const auto* p : phrases) {
    if (!expression.empty()) expression += op;
    expression += p->match;
  }
  return expression;
}

// The id at which the newest `bound` memories of the union of `lists` begin (0: the union holds
// no more than `bound`).
std::int64_t windowStart(const std::vector<const std::vector<std::int64_t>*>& lists, std::int64_t bound) {
  std::vector<std::int64_t> ids;
  for (const auto* list : lists) ids.insert(ids.end(), list->begin(), list->end());
  std::sort(ids.begin(), ids.end(), std::greater<>());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return static_cast<std::int64_t>(ids.size()) > bound ? ids[static_cast<std::size_t>(bound) - 1] : 0;
}

// How far the walk over the memories holding every common word may go, in multiples of the
// bound (the shortest list of the words, estimated).
constexpr std::int64_t kConjunctionReach = 20;
// How many memories the band passes may rank whole, in multiples of the bound.
constexpr std::int64_t kBandWork = 4;

// About how many memories hold a phrase: exact up to the bound; beyond it, the ids from its
// bound-th newest memory to the newest, times the share of them that hold it, over all ids.
double estimatedHolders(const Search& search, const Phrase& p) {
  if (search.isRare(p)) return static_cast<double>(p.newest.size());
  const double span = static_cast<double>(std::max<std::int64_t>(1, search.maxId - p.newest.back() + 1));
  return static_cast<double>(p.newest.size()) / span * static_cast<double>(search.maxId);
}

std::size_t distinctCount(const std::vector<const std::vector<std::int64_t>*>& lists) {
  std::vector<std::int64_t> ids;
  for (const auto* list : lists) ids.insert(ids.end(), list->begin(), list->end());
  std::sort(ids.begin(), ids.end());
  return static_cast<std::size_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
}

// A bounded set of candidates: the memories matching `driver` with an id of at least `minId`.
struct Pass {
  std::vector<const Phrase*> driver;
  std::string driverExpression;  // over the phrases of `driver`
  std::int64_t minId = 0;
};

// Step 3: the candidates, each set bounded:
//   - every memory holding a rare word (one held by at most `bound` memories);
//   - with common words, their bands from the highest down (the memories in which a common word
//     weighs most, whatever their age), each band whole while the memories ranked stay within
//     the search's work, else its newest `bound`, and no lower band after it; and unless the rare
//     words' memories alone fill the answer, the newest `bound` holding any word and the newest
//     `bound` holding every common word (when the shortest of their lists is within
//     kConjunctionReach times the bound);
//   - for each project the question names: the newest `bound` of its memories holding a word.
// What the bands ranked whole bounds what a memory outside every candidate set can score
// (provenExact).
StoreError candidatePasses(sqlite3* db, Search& search, std::vector<Pass>& passes) {
  const auto words = search.words();
  const auto rare = search.select([&](const Phrase& p) { return p.role == Phrase::Role::word && search.isRare(p); });
  const auto common = search.select([&](const Phrase& p) { return p.role == Phrase::Role::word && !search.isRare(p); });
  if (!rare.empty()) passes.push_back({rare, "(" + joined(rare, " OR ") + ")", 0});
  // Enough memories hold a rare word: they are the answer's candidates (scored by the common
  // words too), and memories holding common words only are not looked for.
  std::vector<const std::vector<std::int64_t>*> rareLists;
  for (const auto* r : rare) rareLists.push_back(&r->newest);
  const bool rareSuffice = !rare.empty() && distinctCount(rareLists) >= static_cast<std::size_t>(search.filter.limit);
  for (const auto* c : common) {
    if (c->banded) search.lowestBandRanked[c->match] = kBands + 1;
  }
  // Each band of the common words, from the highest down: counted as far as the work left
  // allows, ranked whole when it fits, else its newest that fit (and no lower band).
  std::int64_t work = 0;
  for (int band = kBands; band >= 1 && !common.empty(); --band) {
    std::vector<const Phrase*> twins;
    for (const auto& p : search.phrases) {
      if (p.role != Phrase::Role::band || p.band != band) continue;
      if (std::none_of(common.begin(), common.end(), [&](const Phrase* c) { return c->match == p.word; })) continue;
      twins.push_back(&p);
    }
    if (twins.empty()) break;
    Pass pass{twins, "(" + joined(twins, " OR ") + ")", 0};
    const std::int64_t reach = std::max<std::int64_t>(search.bound, search.work - work);
    std::vector<std::int64_t> newest;
    if (auto error = newestMatching(db, search, pass.driverExpression, reach + 1, newest); !error.empty()) return error;
    const bool whole = static_cast<std::int64_t>(newest.size()) <= reach;
    if (!whole) pass.minId = newest[static_cast<std::size_t>(reach) - 1];
    if (!newest.empty()) passes.push_back(std::move(pass));
    if (!whole) break;
    work += static_cast<std::int64_t>(newest.size());
    for (const auto* t : twins) {
      int& lowest = search.lowestBandRanked[t->word];
      if (lowest == band + 1) lowest = band;
    }
  }
  if (!common.empty() && !rareSuffice) {
    std::vector<const std::vector<std::int64_t>*> lists;
    for (const auto* w : words) lists.push_back(&w->newest);
    passes.push_back({words, "(" + joined(words, " OR ") + ")", windowStart(lists, search.bound)});

    // The walk over memories holding every common word costs about as much as the shortest
    // of their lists: only when that one is held by at most kConjunctionReach memories.
    double shortest = 0;
    for (const auto* c : common) {
      const double holders = estimatedHolders(search, *c);
      if (shortest == 0 || holders < shortest) shortest = holders;
    }
    if (common.size() >= 2 && shortest <= static_cast<double>(kConjunctionReach * search.bound)) {
      Pass all{common, "(" + joined(common, " AND ") + ")", 0};
      std::vector<std::int64_t> newest;
      if (auto error = newestMatching(db, search, all.driverExpression, search.bound + 1, newest); !error.empty())
        return error;
      if (!newest.empty()) {
        all.minId = static_cast<std::int64_t>(newest.size()) > search.bound
                        ? newest[static_cast<std::size_t>(search.bound) - 1]
                        : 0;
        passes.push_back(std::move(all));
      }
    }
  }
  for (const auto& p : search.phrases) {
    if (p.role != Phrase::Role::project) continue;
    std::vector<const Phrase*> driver = {&p};
    driver.insert(driver.end(), words.begin(), words.end());
    Pass pass{driver, p.match + " AND (" + joined(words, " OR ") + ")", 0};
    if (!search.isRare(p)) {
      std::vector<std::int64_t> newest;
      if (auto error = newestMatching(db, search, pass.driverExpression, search.bound + 1, newest); !error.empty())
        return error;
      if (newest.empty()) continue;
      if (static_cast<std::int64_t>(newest.size()) > search.bound)
        pass.minId = newest[static_cast<std::size_t>(search.bound) - 1];
    }
    passes.push_back(std::move(pass));
  }
  return {};
}

struct RankedId {
  std::int64_t id;
  double score;
};

// How tolv_rank weighs a word: the memories holding it when it is rare; else, as an estimate,
// minus the share of the ids from its bound-th newest memory to the newest that hold it.
double holdingOf(const Search& search, const Phrase& p) {
  if (search.isRare(p)) return static_cast<double>(p.newest.size());
  const double span = static_cast<double>(std::max<std::int64_t>(1, search.maxId - p.newest.back() + 1));
  return -std::min(0.999, static_cast<double>(p.newest.size()) / span);
}

// Step 4: each pass's best `limit` memories, every candidate scored by all the query's words
// and the projects it names: "(driver) AND (word OR word ... OR project ...)". The scores do
// not depend on the pass, so the best of all passes are the best of their union.
StoreError scorePasses(sqlite3* db, const Search& search, const std::vector<Pass>& passes, std::vector<RankedId>& out) {
  const auto scorers = search.select([](const Phrase& p) { return p.role != Phrase::Role::band; });
  std::map<std::int64_t, double> scores;
  for (const auto& pass : passes) {
    // A pass driven by the scoring phrases themselves (the window, or every common word when all
    // words are common) needs them once.
    const bool selfDriven = pass.driver == scorers;
    std::vector<double> arguments(selfDriven ? 0 : pass.driver.size(), kRankIgnore);
    for (const auto* p : scorers)
      arguments.push_back(p->role == Phrase::Role::project ? kRankProjectBoost : holdingOf(search, *p));
    // Then the group of each phrase: twice the word written in the query it comes from, plus
    // one for a part of an identifier (-1: no word).
    const std::size_t phrases = arguments.size();
    for (std::size_t i = 0; i + scorers.size() < phrases; ++i) arguments.push_back(-1);
    for (const auto* p : scorers)
      arguments.push_back(p->role == Phrase::Role::word ? p->group * 2 + (p->part ? 1 : 0) : -1);
    // The table is read only for a filter (each memory's row is a lookup).
    std::string sql = "SELECT memories_fts.rowid, tolv_rank(memories_fts, ?10) AS score FROM memories_fts";
    if (search.filtered) sql += " JOIN memories AS m ON m.id = memories_fts.rowid";
    sql += " WHERE memories_fts MATCH ?1 AND memories_fts.rowid >= ?7";
    if (search.filtered) sql += " AND " + filterSql(search.filter.viewer, search.version, 2, search.filter.author.has_value(),
                                                    search.byTime ? 8 : 0, RetiredMemories::included,
                                                    search.filter.noProject);
    sql += " ORDER BY score, memories_fts.rowid DESC LIMIT ?6";
    Statement select;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &select.stmt, nullptr) != SQLITE_OK)
      return lastError(db, "cannot search");
    const std::string match = selfDriven ? pass.driverExpression
                                         : pass.driverExpression + " AND (" + joined(scorers, " OR ") + ")";
    int rc = bindText(select.stmt, 1, match);
    if (rc == SQLITE_OK && search.filtered) {
      rc = bindFilter(select.stmt, search.filter.viewer, 2, search.filter.project, search.filter.type, search.tagsJson, search.filter.author,
                      search.byTime ? 8 : 0, search.filter.since, search.filter.until);
    }
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(select.stmt, 6, search.filter.limit);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(select.stmt, 7, pass.minId);
    if (rc == SQLITE_OK) {
      rc = sqlite3_bind_blob(select.stmt, 10, arguments.data(), static_cast<int>(arguments.size() * sizeof(double)),
                             SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return lastError(db, "cannot search");
    while ((rc = sqlite3_step(select.stmt)) == SQLITE_ROW) {
      scores[sqlite3_column_int64(select.stmt, 0)] = sqlite3_column_double(select.stmt, 1);
    }
    if (rc != SQLITE_DONE) return lastError(db, "cannot search");
  }
  for (const auto& [id, score] : scores) out.push_back({id, score});
  std::sort(out.begin(), out.end(),
            [](const RankedId& a, const RankedId& b) { return a.score != b.score ? a.score < b.score : a.id > b.id; });
  if (out.size() > static_cast<std::size_t>(search.filter.limit))
    out.resize(static_cast<std::size_t>(search.filter.limit));
  return {};
}

// The idf tolv_rank gives a word (as rankDataOf computes it).
double idfOf(const Search& search, const Phrase& p) {
  double holding = holdingOf(search, p);
  if (holding < 0) holding = -holding * std::max(1.0, search.rows);
  const double total = std::max(1.0, search.rows);
  return std::log(1 + (total - holding + 0.5) / (holding + 0.5));
}

// Step 4b: whether the answer is the best of all memories holding a word, proven: every memory
// outside the candidate sets scores at most the sum over the query's words of what it can gain by
// each (nothing by a rare word, all of whose memories were ranked; by a common word whose bands
// were ranked down to band b, at most what a weighed frequency below b's floor gives, with the
// body's normalisation at the mean of now; else the most any memory gains by it), what its
// words standing together can add and a project's boost; when the answer is full and its last
// memory (the `depth`-th) scores more than that, no memory left out belongs in it. `passes` tell
// whether a project's memories were all ranked.
bool provenExact(const Search& search, const std::vector<Pass>& passes, const std::vector<RankedId>& ranked,
                 std::size_t depth) {
  const double factor = std::max(1.0, search.meanBody / kImpactReferenceLength);
  struct Group {
    double wholes = 0;
    double parts = 0;
    int partCount = 0;
  };
  std::map<int, Group> groups;
  struct Open {
    double idf;
    int group;
  };
  std::vector<Open> open;  // the scored words a memory left out may hold
  std::size_t scoredWords = 0;
  for (const auto& p : search.phrases) {
    if (p.role != Phrase::Role::word) continue;
    const bool scored = scoredWords++ < kProximityPhrases;
    if (search.isRare(p)) continue;
    const double idf = idfOf(search, p);
    double most = idf * (kK1 + 1);
    if (const auto it = search.lowestBandRanked.find(p.match); it != search.lowestBandRanked.end()) {
      if (it->second <= kBands) most = idf * saturated(kBandFloor[it->second - 1] * factor);
    }
    Group& g = groups[p.group];
    if (p.part) {
      g.parts += most;
      ++g.partCount;
    } else {
      g.wholes += most;
    }
    if (scored) open.push_back({idf, p.group});
  }
  double bound = 0;
  for (const auto& [group, g] : groups) bound += g.partCount == 0 ? g.wholes : std::max(g.wholes, g.parts / g.partCount);
  if (bound == 0) return true;  // every word is rare: every memory holding one was ranked
  double proximity = 0;
  for (const auto& a : open) {
    double partner = 0;
    for (const auto& b : open) {
      if (&a != &b && a.group != b.group) partner = std::max(partner, b.idf);
    }
    proximity += kProximity * std::min(a.idf, partner);
  }
  bound += proximity / 2;
  for (const auto& pass : passes) {
    const bool ofProject = !pass.driver.empty() && pass.driver.front()->role == Phrase::Role::project;
    if (ofProject && pass.minId > 0) {
      bound += kProjectBoost;
      break;
    }
  }
  if (ranked.size() < depth || depth == 0) return false;
  return -ranked[depth - 1].score > bound * (1 + 1e-9);
}

// The most any memory can score for the question (ranking.h: relevanceOf): every word at BM25's
// saturation, the proximity bonus of all of them, a project's boost when one is named.
double mostPossible(const Search& search) {
  std::map<int, std::pair<double, std::pair<double, int>>> groups;  // wholes, (parts, count)
  std::vector<std::pair<double, int>> scored;                      // idf, group
  std::vector<const Phrase*> words;
  for (const auto& p : search.unheld) words.push_back(&p);
  for (const auto& p : search.phrases) words.push_back(&p);
  for (const Phrase* word : words) {
    const Phrase& p = *word;
    if (p.role == Phrase::Role::band) continue;
    if (p.role == Phrase::Role::project) continue;
    const double idf = idfOf(search, p);
    auto& g = groups[p.group];
    if (p.part) {
      g.second.first += idf * (kK1 + 1);
      ++g.second.second;
    } else {
      g.first += idf * (kK1 + 1);
    }
    if (!p.newest.empty() && scored.size() < kProximityPhrases) scored.emplace_back(idf, p.group);
  }
  double most = 0;
  for (const auto& [group, g] : groups)
    most += g.second.second == 0 ? g.first : std::max(g.first, g.second.first / g.second.second);
  double proximity = 0;
  for (std::size_t a = 0; a < scored.size(); ++a) {
    double partner = 0;
    for (std::size_t b = 0; b < scored.size(); ++b) {
      if (a != b && scored[a].second != scored[b].second) partner = std::max(partner, scored[b].first);
    }
    proximity += kProximity * std::min(scored[a].first, partner);
  }
  most += proximity / 2;
  if (std::any_of(search.phrases.begin(), search.phrases.end(),
                  [](const Phrase& p) { return p.role == Phrase::Role::project; })) {
    most += kProjectBoost;
  }
  return most;
}

// How many memories hold a word of the query and pass the filter, up to kSearchCount + 1.
StoreError countMatches(sqlite3* db, const Search& search, SearchResult& result) {
  std::string sql = "SELECT count(*) FROM (SELECT memories_fts.rowid FROM memories_fts";
  if (search.filtered) sql += " JOIN memories AS m ON m.id = memories_fts.rowid";
  sql += " WHERE memories_fts MATCH ?1";
  if (search.filtered) sql += " AND " + filterSql(search.filter.viewer, search.version, 2, search.filter.author.has_value(),
                                                  search.byTime ? 8 : 0, RetiredMemories::included,
                                                  search.filter.noProject);
  sql += " LIMIT ?6)";
  Statement count;
  const std::string match = joined(search.words(), " OR ");
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &count.stmt, nullptr) != SQLITE_OK) return lastError(db, "cannot search");
  int rc = bindText(count.stmt, 1, match);
  if (rc == SQLITE_OK && search.filtered)
    rc = bindFilter(count.stmt, search.filter.viewer, 2, search.filter.project, search.filter.type, search.tagsJson, search.filter.author,
                    search.byTime ? 8 : 0, search.filter.since, search.filter.until);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(count.stmt, 6, kSearchCount + 1);
  if (rc == SQLITE_OK) rc = sqlite3_step(count.stmt);
  if (rc != SQLITE_ROW) return lastError(db, "cannot search");
  const std::int64_t n = sqlite3_column_int64(count.stmt, 0);
  result.total = std::min(n, kSearchCount);
  result.totalExact = n <= kSearchCount;
  return {};
}

// Step 5: the rows of the ranked memories, in their order.
StoreError readRows(sqlite3* db, const Search& search, const std::vector<RankedId>& ranked,
                    std::vector<SearchHit>& hits) {
  Statement row;
  const std::string sql = std::string("SELECT ") + rowColumnsOf(search.version) + " FROM memories WHERE id = ?1";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &row.stmt, nullptr) != SQLITE_OK) return lastError(db, "cannot search");
  for (const auto& r : ranked) {
    ResetAfter reset{row.stmt};
    if (sqlite3_bind_int64(row.stmt, 1, r.id) != SQLITE_OK) return lastError(db, "cannot search");
    const int rc = sqlite3_step(row.stmt);
    if (rc == SQLITE_DONE) continue;  // another program changed the row without the index
    if (rc != SQLITE_ROW) return lastError(db, "cannot search");
    SearchHit hit;
    hit.row = readRow(row.stmt, 0);
    hit.score = r.score;
    hits.push_back(std::move(hit));
  }
  return {};
}

// The snippet of a memory none of whose text matched: at most this many bytes of its start.
constexpr std::size_t kPlainSnippetBytes = 160;

// Step 6: the snippets, from a small index of the answer's memories on this connection (same
// tokenizer, so the same words match): a lookup of each memory in the large index would cost a
// seek per word and segment.
StoreError addSnippets(sqlite3* db, const Search& search, std::vector<SearchHit>& hits) {
  if (hits.empty()) return {};
  {
    Statement insert;
    if (sqlite3_prepare_v2(db, "INSERT INTO temp.search_hits (rowid, content) VALUES (?1, ?2)", -1, &insert.stmt,
                           nullptr) != SQLITE_OK) {
      return lastError(db, "cannot search");
    }
    for (const auto& hit : hits) {
      ResetAfter reset{insert.stmt};
      if (sqlite3_bind_int64(insert.stmt, 1, hit.row.id) != SQLITE_OK ||
          bindText(insert.stmt, 2, hit.row.memory.content) != SQLITE_OK || sqlite3_step(insert.stmt) != SQLITE_DONE) {
        return lastError(db, "cannot search");
      }
    }
  }
  const std::string match = joined(search.words(), " OR ");
  // The matches are marked by characters none of the contents holds, then taken out as ranges.
  std::vector<const std::string*> contents;
  for (const auto& hit : hits) contents.push_back(&hit.row.memory.content);
  const auto [open, close] = snippetMarks(contents);
  Statement snippets;
  if (sqlite3_prepare_v2(db,
                         "SELECT rowid, snippet(search_hits, 0, ?2, ?3, '\xE2\x80\xA6', 24) FROM temp.search_hits"
                         " WHERE search_hits MATCH ?1",
                         -1, &snippets.stmt, nullptr) != SQLITE_OK ||
      bindText(snippets.stmt, 1, match) != SQLITE_OK || bindText(snippets.stmt, 2, open) != SQLITE_OK ||
      bindText(snippets.stmt, 3, close) != SQLITE_OK) {
    return lastError(db, "cannot search");
  }
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(snippets.stmt)) == SQLITE_ROW) {
    const std::int64_t id = sqlite3_column_int64(snippets.stmt, 0);
    for (auto& hit : hits) {
      if (hit.row.id == id) unmarkSnippet(columnText(snippets.stmt, 1), open, close, hit);
    }
  }
  if (rc != SQLITE_DONE) return lastError(db, "cannot search");
  // A memory found by its tags or project alone: the start of its text.
  for (auto& hit : hits) {
    if (!hit.snippet.empty()) continue;
    const std::string& content = hit.row.memory.content;
    std::size_t end = std::min(content.size(), kPlainSnippetBytes);
    while (end < content.size() && end > 0 && (static_cast<unsigned char>(content[end]) & 0xc0) == 0x80) --end;
    hit.snippet = content.substr(0, end) + (end < content.size() ? "\xE2\x80\xA6" : "");
  }
  return {};
}

}  // namespace

SearchResult SqliteStore::search(const SearchFilter& asked) {
  SearchResult result;
  if (schemaVersion_ < kFieldsVersion) {
    result.error = {StoreCode::failed,
                    "cannot search: the database has no full-text index yet; start tolv-memory-service on it once to "
                    "build it"};
    return result;
  }
  const bool authors = schemaVersion_ >= kMembersVersion;
  if (asked.author && !authors) {
    result.error = {StoreCode::failed,
                    "cannot search: the database has no authors yet; start tolv-memory-service on it once"};
    return result;
  }
  const bool byTime = asked.since || asked.until;
  if (byTime && schemaVersion_ < kLifecycleVersion) {
    result.error = {StoreCode::failed,
                    "cannot search: the database has no updated times yet; start tolv-memory-service on it once"};
    return result;
  }
  if (asked.limit <= 0) return result;
  // The search ranks down to the end of the page asked for and one more (whether more follow).
  const int offset = std::clamp(asked.offset, 0, kSearchDepth);
  SearchFilter filter = asked;
  filter.limit = std::min(offset + asked.limit, kSearchDepth) + 1;
  const int pageEnd = filter.limit - 1;
  std::vector<QueryWord> words = queryWords(filter.query);
  if (words.empty()) return result;
  const int bound = std::max(1, settings_.searchRankBound);
  Search search{filter,
                tagsToJson(filter.tags),
                bound,
                filter.project || filter.noProject || filter.type || !filter.tags.empty() || filter.author || byTime,
                authors,
                {},
                schemaVersion_ >= kBandsVersion,
                static_cast<std::int64_t>(bound) * kBandWork,
                0,
                0,
                1,
                nullptr,
                {},
                {}};
  search.version = schemaVersion_;
  search.byTime = byTime;
  result.error = withReader([&](sqlite3* db) -> StoreError {
    // One read transaction sees one state of the memories throughout; rolling it back empties
    // the snippet index again.
    if (execute(db, kCreateSnippetIndex) != SQLITE_OK || execute(db, "BEGIN") != SQLITE_OK) {
      return lastError(db, "cannot search");
    }
    struct RollBack {
      sqlite3* db;
      ~RollBack() { execute(db, "ROLLBACK"); }
    } rollBack{db};
    struct Finalize {
      Search& search;
      ~Finalize() { sqlite3_finalize(search.probe); }
    } finalize{search};
    // Another author's private memories are left out as a filter leaves memories out: each
    // candidate's row is read (with none in the database, a search reads the index alone).
    if (!search.filtered && hidesAny(db, filter.viewer, search.version)) search.filtered = true;
    if (filter.prefix) {
      if (auto error = expandPrefix(db, words); !error.empty()) return error;
    }
    search.phrases = wordPhrases(words);
    std::vector<Pass> passes;
    std::vector<RankedId> ranked;
    search.maxId = queryInteger(db, "SELECT max(rowid) FROM memories_fts");
    StoreError error = countPhrases(db, search, words);
    if (search.phrases.empty()) return error;
    if (error.empty()) error = readTotals(db, search);
    if (error.empty()) error = candidatePasses(db, search, passes);
    if (error.empty()) error = scorePasses(db, search, passes, ranked);
    if (error.empty()) result.exact = provenExact(search, passes, ranked, static_cast<std::size_t>(pageEnd));
    if (error.empty()) error = countMatches(db, search, result);
    if (!error.empty()) return error;
    // The page: the hits from `offset` on above the floor (the ranking's order is the relevance's).
    const double most = mostPossible(search);
    std::erase_if(ranked, [&](const RankedId& r) { return relevanceOf(-r.score, most) < filter.minScore; });
    result.more = static_cast<int>(ranked.size()) > pageEnd;
    if (static_cast<int>(ranked.size()) > pageEnd) ranked.resize(static_cast<std::size_t>(pageEnd));
    ranked.erase(ranked.begin(), ranked.begin() + std::min<std::ptrdiff_t>(offset, std::ssize(ranked)));
    error = readRows(db, search, ranked, result.hits);
    for (auto& hit : result.hits) hit.relevance = relevanceOf(-hit.score, most);
    if (error.empty()) error = addSnippets(db, search, result.hits);
    if (!error.empty()) result.hits.clear();
    return error;
  });
  return result;
}

}  // namespace service::sqlite
