// Full-text search over the memories, in named steps (see SqliteStore::search at the end):
//
//   phrasesOf        the query's words (query_words.h), each as an FTS5 phrase, with the
//                    heading twin of each and the names the question may give a project
//   countPhrases     how many memories hold each phrase, up to the bound, from the newest
//   candidatePasses  the bounded sets of memories worth ranking, each an FTS5 expression
//   scorePasses      every candidate scored by all the query's words (tolv_rank), best first
//   readRows         the rows of the answer
//   addSnippets      a short extract of each
#include <algorithm>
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
    heading,  // the same word in the heading line only (the heading's own, shorter lists)
    project,  // a project the question may name
  };
  Role role = Role::word;
  std::string match;
  int group = -1;  // words: the word written in the query it comes from (a whole and its parts share it)
  bool part = false;
  std::vector<std::int64_t> newest;  // ids of up to bound + 1 memories holding it, newest first
};

struct Search {
  const SearchFilter& filter;
  std::string tagsJson;
  std::int64_t bound;
  bool filtered;
  bool authors;  // the database has the author column (readRows reads it)
  int version;   // the database's schema (readRows reads the columns it has)
  bool byTime;   // the filter has a window in time
  std::vector<Phrase> phrases;
  std::int64_t maxId = 0;         // the newest memory's id
  sqlite3_stmt* probe = nullptr;  // newestMatching's statement, prepared on first use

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

// Step 1: the phrases of the query.
std::vector<Phrase> phrasesOf(const std::string& query) {
  std::vector<Phrase> phrases;
  for (const auto& word : queryWords(query)) {
    const bool part = word.kind == QueryWord::Kind::part;
    phrases.push_back({Phrase::Role::word, phraseOf(word.text), word.group, part, {}});
    phrases.push_back({Phrase::Role::heading, phraseOf(word.text, kHeadingMark), -1, false, {}});
  }
  if (phrases.empty()) return phrases;
  for (const auto& name : projectNameCandidates(query)) {
    phrases.push_back({Phrase::Role::project, phraseOf(name, kProjectMark), -1, false, {}});
  }
  return phrases;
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
                  filterSql(3, search.filter.author.has_value(), search.byTime ? 7 : 0) +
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
    rc = bindFilter(probe.stmt, 3, search.filter.project, search.filter.type, search.tagsJson, search.filter.author,
                    search.byTime ? 7 : 0, search.filter.since, search.filter.until);
  }
  if (rc != SQLITE_OK) return lastError(db, "cannot search");
  while ((rc = sqlite3_step(probe.stmt)) == SQLITE_ROW) out.push_back(sqlite3_column_int64(probe.stmt, 0));
  if (rc != SQLITE_DONE) return lastError(db, "cannot search");
  return {};
}

// Step 2: how many memories hold each phrase, up to bound + 1: a walk down the phrase's list of
// memories from the newest, without ranking any. Phrases no memory holds take no part.
StoreError countPhrases(sqlite3* db, Search& search) {
  for (auto& phrase : search.phrases) {
    if (auto error = newestMatching(db, search, phrase.match, search.bound + 1, phrase.newest); !error.empty())
      return error;
  }
  search.phrases.erase(std::remove_if(search.phrases.begin(), search.phrases.end(),
                                      [](const Phrase& p) { return p.newest.empty(); }),
                       search.phrases.end());
  if (search.words().empty()) search.phrases.clear();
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
//   - with common words: the newest `bound` memories whose heading holds one; and unless the
//     rare words' memories alone fill the answer, the newest `bound` holding any word and the
//     newest `bound` holding every common word (when the shortest of their lists is within
//     kConjunctionReach times the bound);
//   - for each project the question names: the newest `bound` of its memories holding a word.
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
  // The heading is the best evidence and the heading's lists are short: the newest `bound`
  // memories whose heading holds a common word are candidates even when rare words fill the
  // answer.
  if (!common.empty()) {
    std::vector<const Phrase*> headings;
    std::vector<const std::vector<std::int64_t>*> lists;
    for (const auto& p : search.phrases) {
      if (p.role != Phrase::Role::heading) continue;
      const auto plain = p.match.substr(0, 1) + p.match.substr(2);  // the twin without its mark
      const bool ofCommon =
          std::any_of(common.begin(), common.end(), [&](const Phrase* c) { return c->match == plain; });
      if (!ofCommon) continue;
      headings.push_back(&p);
      lists.push_back(&p.newest);
    }
    if (!headings.empty())
      passes.push_back({headings, "(" + joined(headings, " OR ") + ")", windowStart(lists, search.bound)});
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
  const auto scorers = search.select([](const Phrase& p) { return p.role != Phrase::Role::heading; });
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
    std::string sql = "SELECT memories_fts.rowid, tolv_rank(memories_fts";
    for (std::size_t i = 0; i < arguments.size(); ++i) sql += ", ?" + std::to_string(10 + i);
    // The table is read only for a filter (each memory's row is a lookup).
    sql += ") AS score FROM memories_fts";
    if (search.filtered) sql += " JOIN memories AS m ON m.id = memories_fts.rowid";
    sql += " WHERE memories_fts MATCH ?1 AND memories_fts.rowid >= ?7";
    if (search.filtered) sql += " AND " + filterSql(2, search.filter.author.has_value(), search.byTime ? 8 : 0);
    sql += " ORDER BY score, memories_fts.rowid DESC LIMIT ?6";
    Statement select;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &select.stmt, nullptr) != SQLITE_OK)
      return lastError(db, "cannot search");
    const std::string match = selfDriven ? pass.driverExpression
                                         : pass.driverExpression + " AND (" + joined(scorers, " OR ") + ")";
    int rc = bindText(select.stmt, 1, match);
    if (rc == SQLITE_OK && search.filtered) {
      rc = bindFilter(select.stmt, 2, search.filter.project, search.filter.type, search.tagsJson, search.filter.author,
                      search.byTime ? 8 : 0, search.filter.since, search.filter.until);
    }
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(select.stmt, 6, search.filter.limit);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(select.stmt, 7, pass.minId);
    for (std::size_t i = 0; rc == SQLITE_OK && i < arguments.size(); ++i) {
      rc = sqlite3_bind_double(select.stmt, static_cast<int>(10 + i), arguments[i]);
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
  Statement snippets;
  if (sqlite3_prepare_v2(db,
                         "SELECT rowid, snippet(search_hits, 0, '**', '**', '\xE2\x80\xA6', 24) FROM temp.search_hits"
                         " WHERE search_hits MATCH ?1",
                         -1, &snippets.stmt, nullptr) != SQLITE_OK ||
      bindText(snippets.stmt, 1, match) != SQLITE_OK) {
    return lastError(db, "cannot search");
  }
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(snippets.stmt)) == SQLITE_ROW) {
    const std::int64_t id = sqlite3_column_int64(snippets.stmt, 0);
    for (auto& hit : hits) {
      if (hit.row.id == id) hit.snippet = columnText(snippets.stmt, 1);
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

SearchResult SqliteStore::search(const SearchFilter& filter) {
  SearchResult result;
  if (schemaVersion_ < kFieldsVersion) {
    result.error = {StoreCode::failed,
                    "cannot search: the database has no full-text index yet; start tolv-memory-service on it once to "
                    "build it"};
    return result;
  }
  const bool authors = schemaVersion_ >= kMembersVersion;
  if (filter.author && !authors) {
    result.error = {StoreCode::failed,
                    "cannot search: the database has no authors yet; start tolv-memory-service on it once"};
    return result;
  }
  const bool byTime = filter.since || filter.until;
  if (byTime && schemaVersion_ < kLifecycleVersion) {
    result.error = {StoreCode::failed,
                    "cannot search: the database has no updated times yet; start tolv-memory-service on it once"};
    return result;
  }
  Search search{filter,
                tagsToJson(filter.tags),
                std::max(1, settings_.searchRankBound),
                filter.project || filter.type || !filter.tags.empty() || filter.author || byTime,
                authors,
                schemaVersion_,
                byTime,
                phrasesOf(filter.query)};
  if (search.phrases.empty() || filter.limit <= 0) return result;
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
    std::vector<Pass> passes;
    std::vector<RankedId> ranked;
    search.maxId = queryInteger(db, "SELECT max(rowid) FROM memories_fts");
    StoreError error = countPhrases(db, search);
    if (error.empty() && !search.phrases.empty()) error = candidatePasses(db, search, passes);
    if (error.empty()) error = scorePasses(db, search, passes, ranked);
    if (error.empty()) error = readRows(db, search, ranked, result.hits);
    if (error.empty()) error = addSnippets(db, search, result.hits);
    if (!error.empty()) result.hits.clear();
    return error;
  });
  return result;
}

}  // namespace service::sqlite
