// Ranking of full-text matches: BM25 with the word counts given by the caller.
#include <algorithm>
#include <cmath>

#include "service/store/sqlite_internal.h"

namespace service::sqlite {

namespace {

// The ranking data of one search statement, computed on its first row.
struct RankData {
  std::vector<double> idf;          // per phrase of the query
  std::vector<double> frequencies;  // per phrase, of the current row
  double averageLength = 1;         // tokens per memory
};

void deleteRankData(void* data) { delete static_cast<RankData*>(data); }

// tolv_rank(memories_fts, n1, n2, ...): BM25 as FTS5's own bm25() computes it (k1 = 1.2,
// b = 0.75, the same floor of the idf), except that the number of memories holding phrase i of
// the query comes from the caller instead of from a walk over the phrase's whole list of
// memories, the part of bm25() that costs most for common words. ni >= 0 is that number; ni < 0
// says that the share -ni of all memories holds the phrase (an estimate). Lower is better.
void rankFunction(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int argc,
                  sqlite3_value** argv) {
  auto* data = static_cast<RankData*>(api->xGetAuxdata(fts, 0));
  if (data == nullptr) {
    sqlite3_int64 rows = 0;
    sqlite3_int64 tokens = 0;
    if (api->xRowCount(fts, &rows) != SQLITE_OK || api->xColumnTotalSize(fts, -1, &tokens) != SQLITE_OK) {
      sqlite3_result_error(result, "cannot rank", -1);
      return;
    }
    auto* made = new RankData;
    const int phrases = api->xPhraseCount(fts);
    const auto total = static_cast<double>(rows);
    for (int i = 0; i < phrases; ++i) {
      double holding = i < argc ? sqlite3_value_double(argv[i]) : 0;
      if (holding < 0) holding = -holding * total;
      const double idf = std::log((total - holding + 0.5) / (holding + 0.5));
      made->idf.push_back(idf <= 0 ? 1e-6 : idf);
    }
    made->frequencies.resize(made->idf.size());
    made->averageLength = rows > 0 && tokens > 0 ? static_cast<double>(tokens) / total : 1;
    if (api->xSetAuxdata(fts, made, deleteRankData) != SQLITE_OK) {  // it deleted `made`
      sqlite3_result_error_nomem(result);
      return;
    }
    data = made;
  }
  std::fill(data->frequencies.begin(), data->frequencies.end(), 0.0);
  int instances = 0;
  int rc = api->xInstCount(fts, &instances);
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0;
    int column = 0;
    int offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK && phrase >= 0 && static_cast<std::size_t>(phrase) < data->frequencies.size()) {
      data->frequencies[static_cast<std::size_t>(phrase)] += 1;
    }
  }
  int length = 0;
  if (rc == SQLITE_OK) rc = api->xColumnSize(fts, -1, &length);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(result, rc);
    return;
  }
  constexpr double k1 = 1.2;
  constexpr double b = 0.75;
  double score = 0;
  for (std::size_t i = 0; i < data->idf.size(); ++i) {
    const double f = data->frequencies[i];
    score += data->idf[i] * (f * (k1 + 1)) / (f + k1 * (1 - b + b * length / data->averageLength));
  }
  sqlite3_result_double(result, -score);
}

}  // namespace

std::string registerRankFunction(sqlite3* db) {
  fts5_api* api = nullptr;
  Statement get;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &get.stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(get.stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(get.stmt);
  }
  if (api == nullptr || api->xCreateFunction(api, "tolv_rank", nullptr, rankFunction, nullptr) != SQLITE_OK) {
    return lastError(db, "cannot set up full-text ranking");
  }
  return {};
}

}  // namespace service::sqlite
