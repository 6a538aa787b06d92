// The PostgreSQL store's search: the query's words (query_words.h), the newest memories holding
// each that pass the filter, ranked by BM25's rarity weight of each word times its ts_rank, in
// one query.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include "service/core/text.h"
#include "service/store/postgres/postgres_store.h"
#include "service/store/query_words.h"
#include "service/store/ranking.h"

namespace service::postgres {

namespace {

// The marks of a headline's matches (U+E000, U+E001).
constexpr const char* kOpenMark = "\xEE\x80\x80";
constexpr const char* kCloseMark = "\xEE\x80\x81";

// The extract marked "…" where it leaves out the start or the end of the content, as SQLite's
// snippets are (the highlights move with the text).
void withEllipses(const std::string& content, SearchHit& hit) {
  const std::string ellipsis = "\xE2\x80\xA6";
  if (hit.snippet.empty()) return;
  if (!content.starts_with(hit.snippet)) {
    hit.snippet = ellipsis + hit.snippet;
    for (auto& h : hit.highlights) h.first += ellipsis.size();
  }
  if (!content.ends_with(hit.snippet.substr(hit.snippet.starts_with(ellipsis) ? ellipsis.size() : 0)))
    hit.snippet += ellipsis;
}

// A PostgreSQL array literal of the texts `of` gives for `items`, each quoted.
template <typename T, typename Of>
std::string arrayLiteral(const std::vector<T>& items, Of of) {
  std::string out = "{";
  for (const auto& item : items) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (const char c : of(item)) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// ts_rank's weights of the fields, D, C, B, A (schema 3): the tags C, the body B, the heading A,
// in the proportions SQLite's ranking gives the heading (3), the body (1) and the tags (1.5).
constexpr const char* kFieldWeights = "{0, 0.5, 0.333, 1}";
// ts_rank without normalisation by length gives one occurrence of a word its field's weight
// over 1.645 (further occurrences add less and less, up to the weight): this factor makes one
// occurrence in the body weigh 1 and one in the heading 3, as BM25F's weighed frequency counts
// them on SQLite.
constexpr double kRankToFrequency = 1.64493406685 * 3;

// The text of a word as the index splits it: a run of a script written without spaces one word
// for each character (so that the characters of a word inside a longer run are found, as a
// phrase; schema 4).
std::string spacedOut(const std::string& word) {
  std::string out;
  for (std::size_t i = 0; i < word.size();) {
    std::size_t n = 1;
    const bool spaceless = isSpacelessScript(codePointAt(word, i, &n));
    if (spaceless && !out.empty() && out.back() != ' ') out += ' ';
    out.append(word, i, n);
    if (spaceless) out += ' ';
    i += n;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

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
    bool prefix = false;  // the last word of a prefix search: `text` is a tsquery of the prefix
  };
  std::vector<Word> words;
  const std::vector<QueryWord> asked = queryWords(filter.query);
  // A prefix search: the last plain word written also finds the words it begins (PostgreSQL's
  // prefix match of its lexeme, through the GIN index).
  int prefixGroup = -1;
  if (filter.prefix && !asked.empty()) {
    const auto last = std::max_element(asked.begin(), asked.end(),
                                       [](const QueryWord& a, const QueryWord& b) { return a.group < b.group; });
    if (last->kind == QueryWord::Kind::word && !hasSpacelessScript(last->text)) prefixGroup = last->group;
  }
  for (const QueryWord& word : asked) {
    if (!isUtf8(word.text)) continue;
    Word wanted{word.text, false, word.kind == QueryWord::Kind::part, word.group};
    if (hasSpacelessScript(wanted.text)) {
      wanted.text = spacedOut(wanted.text);
      wanted.phrase = wanted.text.find(' ') != std::string::npos;
    }
    for (char& c : wanted.text) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x80 && !std::isalnum(byte)) {
        c = ' ';
        wanted.phrase = true;
      }
    }
    if (word.group == prefixGroup && !wanted.phrase) {
      std::string quoted = "'";
      for (const char c : wanted.text) {
        if (c == '\'' || c == '\\') quoted += c;
        quoted += c;
      }
      wanted.text = quoted + "':*";
      wanted.prefix = true;
    }
    if (std::none_of(words.begin(), words.end(), [&](const Word& w) { return w.text == wanted.text; })) {
      words.push_back(std::move(wanted));
    }
  }
  if (words.empty() || filter.limit <= 0) return result;
  const auto tsqueryOf = [](const Word& w) {
    return w.prefix ? "to_tsquery" : w.phrase ? "phraseto_tsquery" : "plainto_tsquery";
  };
  // Of a long question the rarest kMaxQueryWords words are searched for: each word's memories
  // counted up to the bound + 1 in one statement, then estimated as the search weighs them.
  if (words.size() > kMaxQueryWords) {
    std::vector<std::int64_t> holders;
    result.error = withConnection(true, [&](PGconn* conn) -> StoreError {
      Result r = exec(conn,
                      "SELECT (SELECT count(*) FROM (SELECT 1 FROM memories AS m WHERE m.search @@ CASE WHEN w.phrase"
                      " THEN phraseto_tsquery('tolv_english', w.t) ELSE plainto_tsquery('tolv_english', w.t) END"
                      " LIMIT $3::bigint + 1) AS x) FROM unnest($1::text[], $2::boolean[]) WITH ORDINALITY AS w(t,"
                      " phrase, n) ORDER BY w.n",
                      {arrayLiteral(words, [](const Word& w) { return w.text; }),
                       arrayLiteral(words, [](const Word& w) { return std::string(w.phrase ? "true" : "false"); }),
                       std::to_string(rankBound_)});
      if (!r.ok()) return fail(conn, r, "cannot search");
      for (int i = 0; i < r.rows(); ++i) holders.push_back(std::stoll(r.text(i, 0)));
      return {};
    });
    if (!result.error.empty()) return result;
    std::vector<QueryWord> numbered;
    for (std::size_t i = 0; i < words.size(); ++i) numbered.push_back({std::to_string(i), QueryWord::Kind::word, 0});
    std::vector<Word> kept;
    for (const auto& k : rarestWords(numbered, holders, kMaxQueryWords)) kept.push_back(words[std::stoul(k.text)]);
    words = std::move(kept);
  }
  // $1 limit, $2 the bound, $3-$9 the filter (kFilterParams), $10… the words. The memories ranked are, for each
  // word, the newest bound + 1 that hold it and pass the filter (every one for a word fewer
  // hold). Each word weighs by its rarity, as in BM25: ln(1 + (N - n + 0.5) / (n + 0.5)) with
  // N the newest id and n the memories holding it, counted up to the bound and estimated
  // beyond it from how far back the newest bound reach; a memory's score is the sum over the
  // words of that weight times ts_rank of the word (its frequency over the memory's length).
  // The search ranks down to the end of the page asked for and one more (whether more follow).
  const int offset = std::clamp(filter.offset, 0, kSearchDepth);
  const int pageEnd = std::min(offset + filter.limit, kSearchDepth);
  Params params{std::to_string(pageEnd + 1), std::to_string(rankBound_)};
  addFilter(params, filter.project, filter.type, filter.tags, filter.author, filter.since, filter.until, filter.viewer);
  constexpr int kFirstWord = 3 + kFilterParams;
  // The words' queries are written out where they are used (not read from a CTE), so that the
  // planner sees each one and can use the GIN index for a rare word.
  std::string ctes = "t AS (SELECT greatest(coalesce(max(id), 1), 1)::float8 AS n FROM memories)";
  std::string query;
  std::string candidates;
  std::string from = "memories AS m, t";
  // Each word's term of the score, by group: a word written as an identifier counts once, as
  // its whole or as the mean of its parts if that is more (as SQLite's ranking counts it).
  std::map<int, std::pair<std::vector<std::string>, std::vector<std::string>>> terms;
  // The same for the most a memory can score (ranking.h: relevanceOf), words no memory holds
  // included (a question whose words are mostly in no memory is matched poorly by any).
  std::map<int, std::pair<std::vector<std::string>, std::vector<std::string>>> mosts;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string n = std::to_string(i);
    const std::string word = std::string(tsqueryOf(words[i])) + "('tolv_english', $" + std::to_string(kFirstWord + i) + ")";
    params.push_back(words[i].text);
    ctes += ", c" + n + " AS (SELECT m.id FROM memories AS m WHERE m.search @@ " + word + " AND " + filterSql(3, RetiredMemories::hidden, filter.noProject) +
            " ORDER BY m.id DESC LIMIT $2::bigint + 1)";
    ctes += ", s" + n +
            " AS (SELECT CASE WHEN x.k <= $2::bigint THEN x.k::float8 ELSE $2::float8 * t.n /"
            " greatest(1, t.n - x.oldest + 1) END AS held FROM (SELECT count(*) AS k, min(id) AS oldest FROM c" +
            n + ") AS x, t)";
    query += (i == 0 ? "" : " || ") + word;
    candidates += std::string(i == 0 ? "" : " UNION ") + "SELECT id FROM c" + n;
    // BM25's term: the word's rarity times its frequency, weighed by field, saturated.
    const std::string frequency =
        "(" + number(kRankToFrequency) + " * ts_rank('" + std::string(kFieldWeights) + "', m.search, " + word + ", 0))";
    const std::string term = "ln(1 + (t.n - s" + n + ".held + 0.5) / (s" + n + ".held + 0.5)) * " + frequency +
                             " * " + number(kK1 + 1) + " / (" + frequency + " + " + number(kK1) + ")";
    auto& [wholes, parts] = terms[words[i].group];
    (words[i].part ? parts : wholes).push_back(term);
    auto& [mostWholes, mostParts] = mosts[words[i].group];
    (words[i].part ? mostParts : mostWholes)
        .push_back("ln(1 + (t.n - s" + n + ".held + 0.5) / (s" + n + ".held + 0.5)) * " + number(kK1 + 1));
    from += ", s" + n;
  }
  // The memories holding every word, newest first: the best evidence beyond each word's window.
  if (words.size() >= 2) {
    std::string all;
    for (std::size_t i = 0; i < words.size(); ++i) {
      all += std::string(i == 0 ? "" : " && ") + tsqueryOf(words[i]) + "('tolv_english', $" + std::to_string(kFirstWord + i) +
             ")";
    }
    ctes += ", a AS (SELECT m.id FROM memories AS m WHERE m.search @@ (" + all + ") AND " + filterSql(3, RetiredMemories::hidden, filter.noProject) +
            " ORDER BY m.id DESC LIMIT $2::bigint + 1)";
    candidates += " UNION SELECT id FROM a";
  }
  const auto joined = [](const std::vector<std::string>& list, const char* between) {
    std::string out;
    for (const auto& item : list) out += (out.empty() ? "" : between) + item;
    return out;
  };
  const auto sumOf = [&](const std::map<int, std::pair<std::vector<std::string>, std::vector<std::string>>>& by) {
    std::string sum;
    for (const auto& [group, split] : by) {
      const auto& [wholes, parts] = split;
      std::string term = wholes.empty() ? "0" : joined(wholes, " + ");
      if (!parts.empty()) {
        term = "greatest(" + term + ", (" + joined(parts, " + ") + ") / " + std::to_string(parts.size()) + ")";
      }
      sum += (sum.empty() ? "" : " + ") + term;
    }
    return sum;
  };
  std::string score = sumOf(terms);
  std::string most = sumOf(mosts);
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
              " AND m.search @@ (" + query + ") AND " + filterSql(3, RetiredMemories::hidden, filter.noProject) + " ORDER BY m.id DESC LIMIT $2::bigint + 1)";
      candidates += " UNION SELECT id FROM p" + std::to_string(k);
    }
    const std::string named = "lower(m.project) IN (" + list + ")";
    score = "(" + score + ") + CASE WHEN " + named + " THEN " + number(kProjectBoost) + " ELSE 0 END";
    most = "(" + most + ") + CASE WHEN EXISTS (SELECT 1 FROM memories AS m WHERE " + named + visibleSql("$9") + ") THEN " +
           number(kProjectBoost) + " ELSE 0 END";
  }
  std::string sources = "t";
  for (std::size_t i = 0; i < words.size(); ++i) sources += ", s" + std::to_string(i);
  ctes += ", mx AS (SELECT " + most + " AS most FROM " + sources + ")";
  // How many memories match, up to kSearchCount + 1.
  ctes += ", cnt AS (SELECT count(*) AS n FROM (SELECT 1 FROM memories AS m WHERE m.search @@ (" + query + ") AND " +
          filterSql(3, RetiredMemories::hidden, filter.noProject) + " LIMIT " + std::to_string(kSearchCount + 1) + ") AS x)";
  // The matches of the extract are marked by two characters of the private use area, taken out
  // as ranges; a hit whose content holds either is shown without them.
  const std::string sql = "WITH " + ctes + ", ranked AS (SELECT " + kRowColumns + ", " + score + " AS rank FROM " +
                          from + " WHERE m.id IN (" + candidates +
                          ") ORDER BY rank DESC, m.id DESC LIMIT $1::bigint)"
                          " SELECT r.*, ts_headline('tolv_english', r.content, " +
                          query + ", 'StartSel=" + kOpenMark + ", StopSel=" + kCloseMark +
                          ", MaxWords=24, MinWords=20, ShortWord=1'), mx.most, cnt.n, r.rank FROM ranked AS r, mx, cnt"
                          " ORDER BY r.rank DESC, r.id DESC OFFSET " + std::to_string(offset);
  result.error = withConnection(true, [&](PGconn* conn) -> StoreError {
    Result r = exec(conn, sql, params);
    if (!r.ok()) return fail(conn, r, "cannot search");
    result.hits.clear();
    if (r.rows() > 0) {
      const std::int64_t n = std::stoll(r.text(0, kRowColumnCount + 3));
      result.total = std::min(n, kSearchCount);
      result.totalExact = n <= kSearchCount;
    }
    for (int i = 0; i < r.rows(); ++i) {
      if (i + offset >= pageEnd) {
        // The one past the page: more follow when it passes the floor.
        double rank = 0;
        double mostScore = 0;
        const std::string rankText = r.text(i, kRowColumnCount);
        const std::string mostText = r.text(i, kRowColumnCount + 2);
        std::from_chars(rankText.data(), rankText.data() + rankText.size(), rank);
        std::from_chars(mostText.data(), mostText.data() + mostText.size(), mostScore);
        result.more = relevanceOf(rank, mostScore) >= filter.minScore;
        break;
      }
      SearchHit hit;
      hit.row = readRow(r, i);
      const std::string rank = r.text(i, kRowColumnCount);
      std::from_chars(rank.data(), rank.data() + rank.size(), hit.score);
      double mostScore = 0;
      const std::string mostText = r.text(i, kRowColumnCount + 2);
      std::from_chars(mostText.data(), mostText.data() + mostText.size(), mostScore);
      hit.relevance = relevanceOf(hit.score, mostScore);
      hit.score = -hit.score;
      if (hit.relevance < filter.minScore) continue;
      const std::string& content = hit.row.memory.content;
      if (content.find(kOpenMark) == std::string::npos && content.find(kCloseMark) == std::string::npos) {
        unmarkSnippet(r.text(i, kRowColumnCount + 1), kOpenMark, kCloseMark, hit);
      } else {
        hit.snippet = std::string(cutUtf8(content, 160));
      }
      withEllipses(content, hit);
      result.hits.push_back(std::move(hit));
    }
    return {};
  });
  if (!result.error.empty()) result.hits.clear();
  return result;
}

}  // namespace service::postgres
