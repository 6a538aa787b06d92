// Ranking of full-text matches: BM25F over the index's fields with the word counts given by
// the caller, a bonus for query words that stand together, and one for the projects the
// question names.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "service/store/sqlite/support.h"

namespace service::sqlite {

namespace {

enum class Role { word, ignore, project };

// The ranking data of one search statement, computed on its first row.
struct RankData {
  std::vector<Role> roles;                     // per phrase of the query
  std::vector<double> idf;                     // per phrase (words only)
  std::vector<int> group;                      // per phrase: the query word it comes from, or -1
  std::vector<bool> part;                      // per phrase: a part of an identifier
  std::vector<int> partsOfGroup;               // per group: how many of its phrases are parts
  std::vector<double> groupWhole, groupParts;  // per group, for the current row
  std::vector<int> scored;                     // index among the first kProximityPhrases words, or -1
  std::size_t words = 0;                       // phrases with a scored index
  double averageLength[kColumns] = {1, 1, 1, 1};
  // Per row: the frequency of each phrase in each field, and where the words stand.
  std::vector<double> frequencies;  // phrase * kColumns + column
  struct Hit {
    int column;
    int offset;
    int word;
  };
  std::vector<Hit> hits;
  std::vector<int> groupOfScored;  // per scored word: its group
  std::vector<int> nearest;        // word pair (i * n + j): smallest distance, or kNear + 1
};

void deleteRankData(void* data) { delete static_cast<RankData*>(data); }

RankData* rankDataOf(const Fts5ExtensionApi* api, Fts5Context* fts, const std::vector<double>& argv) {
  const int argc = static_cast<int>(argv.size());
  sqlite3_int64 rows = 0;
  if (api->xRowCount(fts, &rows) != SQLITE_OK) return nullptr;
  auto* data = new RankData;
  const auto total = static_cast<double>(std::max<sqlite3_int64>(rows, 1));
  for (int c = 0; c < kColumns && c < api->xColumnCount(fts); ++c) {
    sqlite3_int64 tokens = 0;
    if (api->xColumnTotalSize(fts, c, &tokens) == SQLITE_OK && tokens > 0)
      data->averageLength[c] = static_cast<double>(tokens) / total;
  }
  const int phrases = api->xPhraseCount(fts);
  const bool grouped = argc >= 2 * phrases;
  int words = 0;
  for (int i = 0; i < phrases; ++i) {
    double holding = i < argc ? argv[static_cast<std::size_t>(i)] : 0;
    Role role = Role::word;
    if (holding <= kRankProjectBoost + 0.5) {
      role = Role::project;
    } else if (holding <= kRankIgnore + 0.5) {
      role = Role::ignore;
    } else if (holding < 0) {
      holding = -holding * total;
    }
    data->roles.push_back(role);
    // Never below zero, so that a word most memories hold still orders them (a little).
    data->idf.push_back(role == Role::word ? std::log(1 + (total - holding + 0.5) / (holding + 0.5)) : 0);
    const int code = grouped ? static_cast<int>(argv[static_cast<std::size_t>(phrases + i)]) : 2 * i;
    const int group = role == Role::word && code >= 0 ? code / 2 : -1;
    data->group.push_back(group);
    data->part.push_back(group >= 0 && code % 2 == 1);
    if (group >= 0 && static_cast<std::size_t>(group) >= data->partsOfGroup.size()) {
      data->partsOfGroup.resize(static_cast<std::size_t>(group) + 1, 0);
    }
    if (group >= 0 && code % 2 == 1) ++data->partsOfGroup[static_cast<std::size_t>(group)];
    const bool scored = role == Role::word && static_cast<std::size_t>(words) < kProximityPhrases;
    data->scored.push_back(scored ? words++ : -1);
    if (scored) data->groupOfScored.push_back(group);
  }
  data->groupWhole.resize(data->partsOfGroup.size());
  data->groupParts.resize(data->partsOfGroup.size());
  data->frequencies.resize(data->roles.size() * kColumns);
  data->words = static_cast<std::size_t>(words);
  data->nearest.resize(data->words * data->words);
  return data;
}

// tolv_rank(memories_fts, arguments): the score of the current memory (lower is better) for a
// query of n phrases, where `arguments` is a blob of the doubles a1, ..., an, g1, ..., gn in the
// machine's own layout (one argument, so that a question of many words needs no more than
// SQLite's limit of 127 arguments to a function), with ai saying what phrase i is:
//   ni >= 0            a word held by ni memories,
//   -1 < ni < 0        a word held by the share -ni of all memories (an estimate),
//   kRankIgnore        a phrase that only selects memories (it adds nothing),
//   kRankProjectBoost  a project the question names: a memory of it gains kProjectBoost.
// and gi its group: twice the number of the word written in the query it comes from, plus one
// for a part of an identifier (-1: none; without the g arguments every phrase is a word of its
// own). A word's score is BM25F: its frequency in each field, weighed by kFieldWeight and
// normalised by the field's length (kLengthNorm), saturated once (k1 = 1.2) and times its idf.
// Words that stand within kNear positions of each other in one field add a bonus (kProximity).
// The phrases of one group count once: the whole, or the mean of its parts if that is more; they
// add no bonus together.
void rankFunction(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int argc,
                  sqlite3_value** argv) {
  auto* data = static_cast<RankData*>(api->xGetAuxdata(fts, 0));
  if (data == nullptr) {
    std::vector<double> arguments;
    if (argc >= 1 && sqlite3_value_type(argv[0]) == SQLITE_BLOB) {
      const auto bytes = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
      arguments.resize(bytes / sizeof(double));
      if (!arguments.empty()) std::memcpy(arguments.data(), sqlite3_value_blob(argv[0]), arguments.size() * sizeof(double));
    } else {
      for (int i = 0; i < argc; ++i) arguments.push_back(sqlite3_value_double(argv[i]));
    }
    RankData* made = rankDataOf(api, fts, arguments);
    if (made == nullptr) {
      sqlite3_result_error(result, "cannot rank", -1);
      return;
    }
    if (api->xSetAuxdata(fts, made, deleteRankData) != SQLITE_OK) {  // it deleted `made`
      sqlite3_result_error_nomem(result);
      return;
    }
    data = made;
  }
  std::fill(data->frequencies.begin(), data->frequencies.end(), 0.0);
  data->hits.clear();
  int instances = 0;
  int rc = api->xInstCount(fts, &instances);
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0;
    int column = 0;
    int offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc != SQLITE_OK || phrase < 0 || static_cast<std::size_t>(phrase) >= data->roles.size() || column < 0 ||
        column >= kColumns) {
      continue;
    }
    const auto p = static_cast<std::size_t>(phrase);
    data->frequencies[p * kColumns + static_cast<std::size_t>(column)] += 1;
    if (data->scored[p] >= 0 && column < 2) data->hits.push_back({column, offset, data->scored[p]});
  }
  int lengths[kColumns] = {0, 0, 0, 0};
  for (int c = 0; rc == SQLITE_OK && c < kColumns; ++c) rc = api->xColumnSize(fts, c, &lengths[c]);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(result, rc);
    return;
  }
  double score = 0;
  std::fill(data->groupWhole.begin(), data->groupWhole.end(), 0.0);
  std::fill(data->groupParts.begin(), data->groupParts.end(), 0.0);
  for (std::size_t i = 0; i < data->roles.size(); ++i) {
    if (data->roles[i] == Role::project) {
      if (data->frequencies[i * kColumns + 3] > 0) score += kProjectBoost;
      continue;
    }
    if (data->roles[i] != Role::word) continue;
    double weighted = 0;
    for (int c = 0; c < kColumns; ++c) {
      const double f = data->frequencies[i * kColumns + static_cast<std::size_t>(c)];
      if (f == 0 || kFieldWeight[c] == 0) continue;
      weighted += kFieldWeight[c] * f / (1 - kLengthNorm[c] + kLengthNorm[c] * lengths[c] / data->averageLength[c]);
    }
    const double wordScore = data->idf[i] * saturated(weighted);
    if (data->group[i] < 0) {
      score += wordScore;
    } else {
      (data->part[i] ? data->groupParts : data->groupWhole)[static_cast<std::size_t>(data->group[i])] += wordScore;
    }
  }
  // A word written as an identifier counts once: as its whole, or as the mean of its parts.
  for (std::size_t g = 0; g < data->partsOfGroup.size(); ++g) {
    const int parts = data->partsOfGroup[g];
    score += parts == 0 ? data->groupWhole[g] : std::max(data->groupWhole[g], data->groupParts[g] / parts);
  }
  // Proximity: the smallest distance of each pair of words, from the hits in position order.
  const std::size_t n = data->words;
  if (n >= 2 && data->hits.size() >= 2) {
    std::fill(data->nearest.begin(), data->nearest.end(), kNear + 1);
    std::sort(data->hits.begin(), data->hits.end(), [](const RankData::Hit& a, const RankData::Hit& b) {
      return a.column != b.column ? a.column < b.column : a.offset < b.offset;
    });
    for (std::size_t i = 0; i < data->hits.size(); ++i) {
      for (std::size_t j = i + 1; j < data->hits.size(); ++j) {
        const auto& a = data->hits[i];
        const auto& b = data->hits[j];
        if (b.column != a.column || b.offset - a.offset > kNear) break;
        if (a.word == b.word || data->groupOfScored[static_cast<std::size_t>(a.word)] ==
                                    data->groupOfScored[static_cast<std::size_t>(b.word)]) {
          continue;
        }
        const auto lo = static_cast<std::size_t>(std::min(a.word, b.word));
        const auto hi = static_cast<std::size_t>(std::max(a.word, b.word));
        int& d = data->nearest[lo * n + hi];
        d = std::min(d, std::max(1, b.offset - a.offset));
      }
    }
    std::vector<double> wordIdf(n, 0);
    for (std::size_t i = 0; i < data->roles.size(); ++i) {
      if (data->scored[i] >= 0) wordIdf[static_cast<std::size_t>(data->scored[i])] = data->idf[i];
    }
    // Each word gains by its nearest partner; the memory half of what its words gain.
    double bonus = 0;
    for (std::size_t a = 0; a < n; ++a) {
      double best = 0;
      for (std::size_t b = 0; b < n; ++b) {
        if (a == b) continue;
        const int d = data->nearest[std::min(a, b) * n + std::max(a, b)];
        if (d <= kNear) best = std::max(best, kProximity * std::min(wordIdf[a], wordIdf[b]) / d);
      }
      bonus += best;
    }
    score += bonus / 2;
  }
  sqlite3_result_double(result, -score);
}

}  // namespace

// tolv_totals(memories_fts): what tolv_rank weighs every memory by, as a blob of doubles: the
// memories indexed, then the mean size of each column.
void totalsFunction(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int, sqlite3_value**) {
  sqlite3_int64 rows = 0;
  if (api->xRowCount(fts, &rows) != SQLITE_OK) {
    sqlite3_result_error(result, "cannot rank", -1);
    return;
  }
  double totals[1 + kColumns] = {static_cast<double>(rows), 1, 1, 1, 1};
  const auto total = static_cast<double>(std::max<sqlite3_int64>(rows, 1));
  for (int c = 0; c < kColumns && c < api->xColumnCount(fts); ++c) {
    sqlite3_int64 tokens = 0;
    if (api->xColumnTotalSize(fts, c, &tokens) == SQLITE_OK && tokens > 0)
      totals[1 + c] = static_cast<double>(tokens) / total;
  }
  sqlite3_result_blob(result, totals, sizeof totals, SQLITE_TRANSIENT);
}

std::string registerRankFunction(sqlite3* db) {
  fts5_api* api = nullptr;
  Statement get;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &get.stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(get.stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(get.stmt);
  }
  if (api == nullptr || api->xCreateFunction(api, "tolv_rank", nullptr, rankFunction, nullptr) != SQLITE_OK ||
      api->xCreateFunction(api, "tolv_totals", nullptr, totalsFunction, nullptr) != SQLITE_OK) {
    return lastMessage(db, "cannot set up full-text ranking");
  }
  return {};
}

}  // namespace service::sqlite
