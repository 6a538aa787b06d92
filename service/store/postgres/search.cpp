// The PostgreSQL store's search: the query's words (query_words.h), the newest memories holding
// each that pass the filter, ranked by BM25's rarity weight of each word times its ts_rank, in
// one query.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include "service/store/postgres/postgres_store.h"
#include "service/store/query_words.h"

namespace service::postgres {

namespace {

// The extract marked "…" where it leaves out the start or the end of the content, as SQLite's
// snippets are.
std::string withEllipses(const std::string& content, const std::string& headline) {
  std::string plain;
  for (std::size_t i = 0; i < headline.size(); ++i) {
    if (headline.compare(i, 2, "**") == 0) {
      ++i;
      continue;
    }
    plain += headline[i];
  }
  const std::string ellipsis = "\xE2\x80\xA6";
  std::string out = headline;
  if (!plain.empty() && !content.starts_with(plain)) out = ellipsis + out;
  if (!plain.empty() && !content.ends_with(plain)) out += ellipsis;
  return out;
}

// ts_rank's weights of the fields, D, C, B, A (schema 3): the tags C, the body B, the heading A,
// in the proportions SQLite's ranking gives the heading (3), the body (1) and the tags (1.5).
constexpr const char* kFieldWeights = "{0, 0.5, 0.333, 1}";
// What a memory of a project the question names gains: about what one word of the question
// that it holds adds.
constexpr double kProjectBoost = 0.5;

}  // namespace

SearchResult PostgresStore::search(const SearchFilter& filter) {
  SearchResult result;
  // A word that is not UTF-8 is in no memory. The index holds the text split at every ASCII
  // character that is not a letter or digit, so a whole joined by punctuation ("search.cpp",
  // "7.10.0") is asked for as the phrase of its pieces, beside the parts queryWords gives.
  struct Word {
    std::string text;
    bool phrase = false;
    bool part = false;  // a part of the identifier its group is written as
    int group = 0;
  };
  std::vector<Word> words;
  for (const QueryWord& word : queryWords(filter.query)) {
    if (!isUtf8(word.text)) continue;
    Word asked{word.text, false, word.kind == QueryWord::Kind::part, word.group};
    for (char& c : asked.text) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x80 && !std::isalnum(byte)) {
        c = ' ';
        asked.phrase = true;
      }
    }
    if (std::none_of(words.begin(), words.end(), [&](const Word& w) { return w.text == asked.text; })) {
      words.push_back(std::move(asked));
    }
  }
  if (words.empty() || filter.limit <= 0) return result;
  // $1 limit, $2 the bound, $3-$8 the filter, $9… the words. The memories ranked are, for each
  // word, the newest bound + 1 that hold it and pass the filter (every one for a word fewer
  // hold). Each word weighs by its rarity, as in BM25: ln(1 + (N - n + 0.5) / (n + 0.5)) with
  // N the newest id and n the memories holding it, counted up to the bound and estimated
  // beyond it from how far back the newest bound reach; a memory's score is the sum over the
  // words of that weight times ts_rank of the word (its frequency over the memory's length).
  Params params{std::to_string(filter.limit), std::to_string(rankBound_)};
  addFilter(params, filter.project, filter.type, filter.tags, filter.author, filter.since, filter.until);
  // The words' queries are written out where they are used (not read from a CTE), so that the
  // planner sees each one and can use the GIN index for a rare word.
  std::string ctes = "t AS (SELECT greatest(coalesce(max(id), 1), 1)::float8 AS n FROM memories)";
  std::string query;
  std::string candidates;
  std::string from = "memories AS m, t";
  // Each word's term of the score, by group: a word written as an identifier counts once, as
  // its whole or as the mean of its parts if that is more (as SQLite's ranking counts it).
  std::map<int, std::pair<std::vector<std::string>, std::vector<std::string>>> terms;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string n = std::to_string(i);
    const std::string word = std::string(words[i].phrase ? "phraseto_tsquery" : "plainto_tsquery") +
                             "('tolv_english', $" + std::to_string(9 + i) + ")";
    params.push_back(words[i].text);
    ctes += ", c" + n + " AS (SELECT m.id FROM memories AS m WHERE m.search @@ " + word + " AND " +
            filterSql(3, RetiredMemories::hidden) + " ORDER BY m.id DESC LIMIT $2::bigint + 1)";
    ctes += ", s" + n +
            " AS (SELECT CASE WHEN x.k <= $2::bigint THEN x.k::float8 ELSE $2::float8 * t.n /"
            " greatest(1, t.n - x.oldest + 1) END AS held FROM (SELECT count(*) AS k, min(id) AS oldest FROM c" +
            n + ") AS x, t)";
    query += (i == 0 ? "" : " || ") + word;
    candidates += std::string(i == 0 ? "" : " UNION ") + "SELECT id FROM c" + n;
    const std::string term = "ln(1 + (t.n - s" + n + ".held + 0.5) / (s" + n + ".held + 0.5)) * ts_rank('" +
                             std::string(kFieldWeights) + "', m.search, " + word + ", 1)";
    auto& [wholes, parts] = terms[words[i].group];
    (words[i].part ? parts : wholes).push_back(term);
    from += ", s" + n;
  }
  const auto joined = [](const std::vector<std::string>& list, const char* between) {
    std::string out;
    for (const auto& item : list) out += (out.empty() ? "" : between) + item;
    return out;
  };
  std::string score;
  for (const auto& [group, split] : terms) {
    const auto& [wholes, parts] = split;
    std::string term = wholes.empty() ? "0" : joined(wholes, " + ");
    if (!parts.empty()) {
      term = "greatest(" + term + ", (" + joined(parts, " + ") + ") / " + std::to_string(parts.size()) + ")";
    }
    score += (score.empty() ? "" : " + ") + term;
  }
  // A project the question names (a word, or two joined by "-") boosts its memories that hold a
  // word of it, and its newest bound + 1 such memories are ranked whatever the words' windows.
  std::vector<std::string> names;
  for (std::string name : projectNameCandidates(filter.query)) {
    if (!isUtf8(name)) continue;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  if (!names.empty()) {
    // Each name its own parameter, so that the planner sees it: a name that is no project costs
    // one probe of the index of projects.
    std::string list;
    for (std::size_t k = 0; k < names.size(); ++k) {
      params.push_back(names[k]);
      const std::string name = "$" + std::to_string(params.size());
      list += (k == 0 ? "" : ", ") + name;
      ctes += ", p" + std::to_string(k) + " AS (SELECT m.id FROM memories AS m WHERE lower(m.project) = " + name +
              " AND m.search @@ (" + query + ") AND " + filterSql(3, RetiredMemories::hidden) +
              " ORDER BY m.id DESC LIMIT $2::bigint + 1)";
      candidates += " UNION SELECT id FROM p" + std::to_string(k);
    }
    const std::string named = "lower(m.project) IN (" + list + ")";
    score = "(" + score + ") + CASE WHEN " + named + " THEN " + std::to_string(kProjectBoost) + " ELSE 0 END";
  }
  const std::string sql = "WITH " + ctes + ", ranked AS (SELECT " + kRowColumns + ", " + score + " AS rank FROM " +
                          from + " WHERE m.id IN (" + candidates +
                          ") ORDER BY rank DESC, m.id DESC LIMIT $1::bigint)"
                          " SELECT r.*, ts_headline('tolv_english', r.content, " +
                          query +
                          ", 'StartSel=**, StopSel=**, MaxWords=24,"
                          " MinWords=20, ShortWord=1') FROM ranked AS r ORDER BY r.rank DESC, r.id DESC";
  result.error = withConnection(true, [&](PGconn* conn) -> StoreError {
    Result r = exec(conn, sql, params);
    if (!r.ok()) return fail(conn, r, "cannot search");
    result.hits.clear();
    for (int i = 0; i < r.rows(); ++i) {
      SearchHit hit;
      hit.row = readRow(r, i);
      const std::string rank = r.text(i, kRowColumnCount);
      std::from_chars(rank.data(), rank.data() + rank.size(), hit.score);
      hit.score = -hit.score;
      hit.snippet = withEllipses(hit.row.memory.content, r.text(i, kRowColumnCount + 1));
      result.hits.push_back(std::move(hit));
    }
    return {};
  });
  if (!result.error.empty()) result.hits.clear();
  return result;
}

}  // namespace service::postgres
