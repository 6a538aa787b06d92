// Full-text search over the memories, step by step (see searchMemories at the end).
#include <algorithm>

#include "service/store/query_words.h"
#include "service/store/sqlite_internal.h"

namespace service {

using namespace sqlite;

namespace {

// A word quoted as an FTS5 phrase, so that nothing in it is read as query syntax.
std::string phraseOf(const std::string& word) {
  std::string phrase = "\"";
  for (const char c : word) {
    if (c == '"') phrase += '"';
    phrase += c;
  }
  return phrase + '"';
}

// A word of a query and the newest memories holding it, as far as a search looks.
struct QueryWord {
  std::string phrase;
  std::vector<std::int64_t> newest;  // ids of up to bound + 1 memories holding it, newest first
};

// How one ranking pass weighs a word: the memories holding it (>= 0) or, as an estimate, minus
// the share of all memories that hold it (see rankFunction).
struct RankedWord {
  const QueryWord* word;
  double holding;
};

std::string orOf(const std::vector<RankedWord>& words) {
  std::string expression;
  for (const auto& w : words) {
    if (!expression.empty()) expression += " OR ";
    expression += w.word->phrase;
  }
  return expression;
}

struct RankedId {
  std::int64_t id;
  double score;
};

// The best `limit` memories (newest first among equal scores) that hold one of `words`, have an
// id of at least `minId` and pass the filter, leaving out those in `skip`; scores from
// rankFunction. Only the id and the score are computed per memory.
std::string rankMemories(sqlite3* db, const SearchFilter& filter, const std::string& tagsJson,
                         const std::vector<RankedWord>& words, std::int64_t minId, const std::vector<RankedId>& skip,
                         std::vector<RankedId>& out) {
  std::string sql = "SELECT memories_fts.rowid, tolv_rank(memories_fts";
  for (std::size_t i = 0; i < words.size(); ++i) sql += ", ?" + std::to_string(10 + i);
  // The table is read only for a filter (each memory's row is a lookup), tags are compared
  // only when asked for, and a row whose tags are not JSON has none.
  const bool filtered = filter.project || filter.type || !filter.tags.empty();
  sql += ") AS score FROM memories_fts";
  if (filtered) sql += " JOIN memories AS m ON m.id = memories_fts.rowid";
  sql += " WHERE memories_fts MATCH ?1 AND memories_fts.rowid >= ?6";
  if (filtered) sql += " AND " + filterSql(2);
  sql += " ORDER BY score, memories_fts.rowid DESC LIMIT ?5";
  Statement select;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &select.stmt, nullptr) != SQLITE_OK) return lastError(db, "cannot search");
  const std::string match = orOf(words);
  int rc = bindText(select.stmt, 1, match);
  if (rc == SQLITE_OK && filtered) rc = bindFilter(select.stmt, 2, filter.project, filter.type, tagsJson);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(select.stmt, 5, static_cast<std::int64_t>(filter.limit) + static_cast<std::int64_t>(skip.size()));
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(select.stmt, 6, minId);
  for (std::size_t i = 0; rc == SQLITE_OK && i < words.size(); ++i) {
    rc = sqlite3_bind_double(select.stmt, static_cast<int>(10 + i), words[i].holding);
  }
  if (rc != SQLITE_OK) return lastError(db, "cannot search");
  while (out.size() < static_cast<std::size_t>(filter.limit) && (rc = sqlite3_step(select.stmt)) == SQLITE_ROW) {
    const std::int64_t id = sqlite3_column_int64(select.stmt, 0);
    if (std::any_of(skip.begin(), skip.end(), [&](const RankedId& r) { return r.id == id; })) continue;
    out.push_back({id, sqlite3_column_double(select.stmt, 1)});
  }
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return lastError(db, "cannot search");
  return {};
}

}  // namespace

SearchResult sqlite::searchMemories(Store& store, const SearchFilter& filter) {
  SearchResult result;
  if (store.state == nullptr) {
    result.error = "store is not open";
    return result;
  }
  if (store.state->schemaVersion < kSchemaVersion) {
    result.error =
        "cannot search: the database has no full-text index yet; start tolv-memory-service on it once to build it";
    return result;
  }
  std::vector<QueryWord> words;
  for (const auto& word : queryWords(filter.query)) words.push_back({phraseOf(word), {}});
  if (words.empty() || filter.limit <= 0) return result;
  const std::int64_t bound = std::max(1, store.state->settings.searchRankBound);
  const std::string tagsJson = tagsToJson(filter.tags);
  result.error = withReader(store, [&](sqlite3* db) -> std::string {
    // One read transaction sees one state of the memories throughout; rolling it back empties
    // the snippet index again.
    if (execute(db, kCreateSnippetIndex) != SQLITE_OK || execute(db, "BEGIN") != SQLITE_OK) {
      return lastError(db, "cannot search");
    }
    struct RollBack {
      sqlite3* db;
      ~RollBack() { execute(db, "ROLLBACK"); }
    } rollBack{db};
    // How many memories hold each word, up to bound + 1: a walk down the word's list of
    // memories from the newest, without ranking any. With a filter only the memories that pass
    // it count, so that the bound never hides the memories asked for behind newer ones of other
    // projects, types or tags; the walk then reads each memory's row, and may go further down.
    const bool filtered = filter.project || filter.type || !filter.tags.empty();
    {
      Statement probe;
      const std::string probeSql =
          filtered ? "SELECT memories_fts.rowid FROM memories_fts JOIN memories AS m ON m.id = memories_fts.rowid"
                     " WHERE memories_fts MATCH ?1 AND " + filterSql(3) + " ORDER BY memories_fts.rowid DESC LIMIT ?2"
                   : "SELECT rowid FROM memories_fts WHERE memories_fts MATCH ?1 ORDER BY rowid DESC LIMIT ?2";
      if (sqlite3_prepare_v2(db, probeSql.c_str(), -1, &probe.stmt, nullptr) != SQLITE_OK) {
        return lastError(db, "cannot search");
      }
      for (auto& word : words) {
        ResetAfter reset{probe.stmt};
        int bindRc = bindText(probe.stmt, 1, word.phrase);
        if (bindRc == SQLITE_OK) bindRc = sqlite3_bind_int64(probe.stmt, 2, bound + 1);
        if (bindRc == SQLITE_OK && filtered) bindRc = bindFilter(probe.stmt, 3, filter.project, filter.type, tagsJson);
        if (bindRc != SQLITE_OK) {
          return lastError(db, "cannot search");
        }
        int rc = SQLITE_OK;
        while ((rc = sqlite3_step(probe.stmt)) == SQLITE_ROW) word.newest.push_back(sqlite3_column_int64(probe.stmt, 0));
        if (rc != SQLITE_DONE) return lastError(db, "cannot search");
      }
    }
    // A word no memory holds (or one with no token at all) takes no part.
    words.erase(std::remove_if(words.begin(), words.end(), [](const QueryWord& w) { return w.newest.empty(); }),
                words.end());
    if (words.empty()) return {};
    const auto isRare = [&](const QueryWord& w) { return static_cast<std::int64_t>(w.newest.size()) <= bound; };

    // Every memory holding a rare word is ranked, by the rare words, with exact counts.
    std::vector<RankedId> ranked;
    std::vector<RankedWord> rare;
    for (const auto& w : words) {
      if (isRare(w)) rare.push_back({&w, static_cast<double>(w.newest.size())});
    }
    if (!rare.empty()) {
      if (auto error = rankMemories(db, filter, tagsJson, rare, 0, {}, ranked); !error.empty()) return error;
    }
    // Common words, or too few hits: the newest `bound` memories holding any word are ranked by
    // all words; a common word's count is estimated from its share of that window.
    if (rare.size() < words.size() && ranked.size() < static_cast<std::size_t>(filter.limit)) {
      std::vector<std::int64_t> newest;
      for (const auto& w : words) newest.insert(newest.end(), w.newest.begin(), w.newest.end());
      std::sort(newest.begin(), newest.end(), std::greater<>());
      newest.erase(std::unique(newest.begin(), newest.end()), newest.end());
      // Each word's list reaches past the window, so the window holds exactly `bound` memories.
      const std::int64_t minId = newest[static_cast<std::size_t>(bound) - 1];
      const std::int64_t maxId = queryInteger(db, "SELECT max(id) FROM memories");
      const double span = static_cast<double>(std::max<std::int64_t>(1, maxId - minId + 1));
      std::vector<RankedWord> all;
      for (const auto& w : words) {
        if (isRare(w)) {
          all.push_back({&w, static_cast<double>(w.newest.size())});
        } else {
          const auto inWindow = std::count_if(w.newest.begin(), w.newest.end(), [&](std::int64_t id) { return id >= minId; });
          all.push_back({&w, -static_cast<double>(inWindow) / span});
        }
      }
      const std::vector<RankedId> found = ranked;
      if (auto error = rankMemories(db, filter, tagsJson, all, minId, found, ranked); !error.empty()) return error;
    }

    // The rows and snippets of the answer only. The snippets come from a small index of the
    // answer's memories on this connection (same tokenizer, so the same snippets): a lookup of
    // each memory in the large index would cost a seek per word and segment.
    Statement row;
    if (sqlite3_prepare_v2(db, "SELECT id, server, type, content, tags, project, confidence, stored_at FROM memories WHERE id = ?1",
                           -1, &row.stmt, nullptr) != SQLITE_OK) {
      return lastError(db, "cannot search");
    }
    for (const auto& r : ranked) {
      ResetAfter reset{row.stmt};
      if (sqlite3_bind_int64(row.stmt, 1, r.id) != SQLITE_OK) return lastError(db, "cannot search");
      const int rc = sqlite3_step(row.stmt);
      if (rc == SQLITE_DONE) continue;  // another program changed the row without the index
      if (rc != SQLITE_ROW) {
        result.hits.clear();
        return lastError(db, "cannot search");
      }
      SearchHit hit;
      hit.row = readRow(row.stmt, 0);
      hit.score = r.score;
      result.hits.push_back(std::move(hit));
    }
    if (result.hits.empty()) return {};
    {
      Statement insert;
      if (sqlite3_prepare_v2(db, "INSERT INTO temp.search_hits (rowid, content) VALUES (?1, ?2)", -1, &insert.stmt, nullptr) !=
          SQLITE_OK) {
        result.hits.clear();
        return lastError(db, "cannot search");
      }
      for (const auto& hit : result.hits) {
        ResetAfter reset{insert.stmt};
        if (sqlite3_bind_int64(insert.stmt, 1, hit.row.id) != SQLITE_OK ||
            bindText(insert.stmt, 2, hit.row.memory.content) != SQLITE_OK || sqlite3_step(insert.stmt) != SQLITE_DONE) {
          result.hits.clear();
          return lastError(db, "cannot search");
        }
      }
    }
    std::vector<RankedWord> all;
    for (const auto& w : words) all.push_back({&w, 0});
    const std::string match = orOf(all);
    Statement snippets;
    if (sqlite3_prepare_v2(db,
                           "SELECT rowid, snippet(search_hits, 0, '**', '**', '\xE2\x80\xA6', 24) FROM temp.search_hits"
                           " WHERE search_hits MATCH ?1",
                           -1, &snippets.stmt, nullptr) != SQLITE_OK ||
        bindText(snippets.stmt, 1, match) != SQLITE_OK) {
      result.hits.clear();
      return lastError(db, "cannot search");
    }
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(snippets.stmt)) == SQLITE_ROW) {
      const std::int64_t id = sqlite3_column_int64(snippets.stmt, 0);
      for (auto& hit : result.hits) {
        if (hit.row.id == id) hit.snippet = columnText(snippets.stmt, 1);
      }
    }
    if (rc != SQLITE_DONE) {
      result.hits.clear();
      return lastError(db, "cannot search");
    }
    return {};
  });
  return result;
}

}  // namespace service
