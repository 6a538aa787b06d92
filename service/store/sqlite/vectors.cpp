// The memories' vectors on SQLite (vectors.h): the table memory_vectors, one row per model and
// memory, its seq growing with every row stored (AUTOINCREMENT: a replaced row gets a new
// one), so that readers pick up what was stored since they last read.
#include <string>

#include "service/store/sqlite/sqlite_store.h"

namespace service::sqlite {

namespace {

// Vectors go round in a loop: pendingVectors hands out texts that have none under a model,
// storeVectorsThen queues the vectors made from them as a detached write, runStoreVectors performs
// it on the writer's connection, and readVectors lets a reader catch up by seq. The text's
// identity travels along as a version string and is bound with the vector when it is stored.
// Methods that use the table first compare schemaVersion_ with kVectorsVersion and answer
// noVectorsYet() below it. filterMemories does not read the table: it loads memories by id and
// keeps those that pass a search filter.
constexpr const char* kCreateVectors =
    "CREATE TABLE IF NOT EXISTS memory_vectors ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " model TEXT NOT NULL,"
    " memory_id INTEGER NOT NULL,"
    " vector BLOB NOT NULL,"
    " UNIQUE (model, memory_id));"
    "CREATE INDEX IF NOT EXISTS memory_vectors_by_memory ON memory_vectors(memory_id);"
    // A memory's vectors are of its text: they go when it goes, and when the text changes.
    "CREATE TRIGGER IF NOT EXISTS memory_vectors_forget AFTER DELETE ON memories BEGIN"
    " DELETE FROM memory_vectors WHERE memory_id = old.id; END;"
    "CREATE TRIGGER IF NOT EXISTS memory_vectors_change AFTER UPDATE OF content ON memories"
    " WHEN new.content IS NOT old.content BEGIN"
    " DELETE FROM memory_vectors WHERE memory_id = new.id; END;";

StoreError noVectorsYet() {
  return {StoreCode::failed,
          "the database has no table of vectors yet; start tolv-memory-service on it once to add it"};
}

}  // namespace

// Each statement of the script has IF NOT EXISTS, so a second run changes nothing. Answers
// SQLite's message, or an empty string on success.
std::string addVectorTable(sqlite3* db) {
  if (execute(db, kCreateVectors) != SQLITE_OK) return sqlite3_errmsg(db);
  return {};
}

// Needs job.model and job.vectors set. An error ends the loop at once, and the rows stored before
// it are not undone here.
StoreError runStoreVectors(sqlite3* db, WriterStatements& statements, const WriteJob& job) {
  sqlite3_stmt* store = statements.storeVector;
  for (const MemoryVector& v : *job.vectors) {
    ResetAfter reset{store};
    const std::string bytes = vectorBytes(v.vector);
    std::int64_t identity = 0;
    // std::stoll throws on text that does not begin with a number, an empty one included, and on a
    // number out of range; either skips this vector alone.
    try {
      identity = std::stoll(v.version);
    } catch (const std::exception&) {
      continue;  // no version of this store's: nothing to keep it to
    }
    int rc = bindText(store, 1, *job.model);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(store, 2, v.id);
    // SQLITE_TRANSIENT makes SQLite copy the bytes. It has to, because `bytes` is destroyed before
    // `reset`, while the statement still has its bindings.
    if (rc == SQLITE_OK) rc = sqlite3_bind_blob(store, 3, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(store, 4, identity);
    if (rc == SQLITE_OK) rc = sqlite3_step(store);
    if (rc != SQLITE_DONE) return lastError(db, "cannot store vectors");
  }
  return {};
}

// Pages by ascending id: the last id of one page is the afterId of the next. With 3, 5 and 9
// pending, afterId 3 and limit 1 give 5. A memory with vectors under other models only is still
// pending for this one. After a failed step, `out` may hold part of a page.
StoreError SqliteStore::pendingVectors(const std::string& model, std::int64_t afterId, int limit,
                                       std::vector<PendingText>& out) {
  out.clear();
  if (schemaVersion_ < kVectorsVersion) return noVectorsYet();
  return withReader([&](sqlite3* db) -> StoreError {
    Statement select;
    if (sqlite3_prepare_v2(db,
                           "SELECT m.id, m.content, m.identity FROM memories AS m WHERE m.id > ?2 AND m.retired_at IS NULL"
                           " AND NOT EXISTS"
                           " (SELECT 1 FROM memory_vectors AS v WHERE v.model = ?1 AND v.memory_id = m.id)"
                           " ORDER BY m.id LIMIT ?3",
                           -1, &select.stmt, nullptr) != SQLITE_OK ||
        bindText(select.stmt, 1, model) != SQLITE_OK || sqlite3_bind_int64(select.stmt, 2, afterId) != SQLITE_OK ||
        sqlite3_bind_int(select.stmt, 3, limit) != SQLITE_OK) {
      return lastError(db, "cannot read the memories to embed");
    }
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(select.stmt)) == SQLITE_ROW) {
      // The identity leaves as decimal text and must come back unchanged in MemoryVector::version,
      // which runStoreVectors parses.
      out.push_back({sqlite3_column_int64(select.stmt, 0), columnText(select.stmt, 1),
                     std::to_string(sqlite3_column_int64(select.stmt, 2))});
    }
    if (rc != SQLITE_DONE) return lastError(db, "cannot read the memories to embed");
    return {};
  });
}

// On an older schema `done` runs on the calling thread before this returns; otherwise it travels
// with the write.
void SqliteStore::storeVectorsThen(std::string model, std::vector<MemoryVector> vectors,
                                   std::function<void(StoreError)> done) {
  if (schemaVersion_ < kVectorsVersion) {
    done(noVectorsYet());
    return;
  }
  // The job points into the very object that holds it, so the write lives on the heap and must
  // keep its address until the job has run. It is not touched here after submitDetached.
  auto* write = new DetachedWrite;
  write->job.kind = WriteJob::Kind::vectors;
  write->model = std::move(model);
  write->vectors = std::move(vectors);
  write->job.model = &write->model;
  write->job.vectors = &write->vectors;
  write->job.memory = &write->memory;
  write->job.change = &write->change;
  write->job.detached = write;
  write->vectorsStored = std::move(done);
  submitDetached(write);
}

// With seqs 4, 7 and 9 stored for the model, afterMark 4 and limit 1 give row 7 and nextMark 7. An
// empty page leaves nextMark at afterMark. Deletions do not show in the result, so a reader cannot
// tell from it that a vector it holds is gone.
StoreError SqliteStore::readVectors(const std::string& model, std::int64_t afterMark, int limit,
                                    std::vector<MemoryVector>& out, std::int64_t& nextMark) {
  out.clear();
  nextMark = afterMark;
  if (schemaVersion_ < kVectorsVersion) return noVectorsYet();
  return withReader([&](sqlite3* db) -> StoreError {
    Statement select;
    if (sqlite3_prepare_v2(db,
                           "SELECT seq, memory_id, vector FROM memory_vectors WHERE model = ?1 AND seq > ?2"
                           " ORDER BY seq LIMIT ?3",
                           -1, &select.stmt, nullptr) != SQLITE_OK ||
        bindText(select.stmt, 1, model) != SQLITE_OK || sqlite3_bind_int64(select.stmt, 2, afterMark) != SQLITE_OK ||
        sqlite3_bind_int(select.stmt, 3, limit) != SQLITE_OK) {
      return lastError(db, "cannot read vectors");
    }
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(select.stmt)) == SQLITE_ROW) {
      nextMark = sqlite3_column_int64(select.stmt, 0);
      MemoryVector v;
      v.id = sqlite3_column_int64(select.stmt, 1);
      // SQLite's blob pointer holds only until the next step, so the bytes are decoded within this
      // pass.
      v.vector = vectorFromBytes(sqlite3_column_blob(select.stmt, 2),
                                 static_cast<std::size_t>(sqlite3_column_bytes(select.stmt, 2)));
      out.push_back(std::move(v));
    }
    if (rc != SQLITE_DONE) return lastError(db, "cannot read vectors");
    return {};
  });
}

// `memories` counts live memories only, while a model's count takes in every row of the table,
// those of retired memories too, so it can be the larger one. A model without rows is not listed.
StoreError SqliteStore::vectorModels(std::vector<VectorModelCount>& out, std::int64_t& memories) {
  out.clear();
  memories = 0;
  if (schemaVersion_ < kVectorsVersion) return noVectorsYet();
  return withReader([&](sqlite3* db) -> StoreError {
    memories = queryInteger(db, "SELECT count(*) FROM memories WHERE retired_at IS NULL");
    Statement select;
    if (sqlite3_prepare_v2(db, "SELECT model, count(*) FROM memory_vectors GROUP BY model ORDER BY model", -1,
                           &select.stmt, nullptr) != SQLITE_OK) {
      return lastError(db, "cannot count vectors");
    }
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(select.stmt)) == SQLITE_ROW) {
      out.push_back({columnText(select.stmt, 0), sqlite3_column_int64(select.stmt, 1)});
    }
    if (rc != SQLITE_DONE) return lastError(db, "cannot count vectors");
    return {};
  });
}

// A model without rows is no error. Its live memories become pending again, and rows stored later
// get higher seqs than the deleted ones, so readers' marks still hold.
StoreError SqliteStore::dropVectors(const std::string& model) {
  if (schemaVersion_ < kVectorsVersion) return noVectorsYet();
  return withWriter([&](sqlite3* db) -> MemberChange {
           Statement remove;
           if (sqlite3_prepare_v2(db, "DELETE FROM memory_vectors WHERE model = ?1", -1, &remove.stmt, nullptr) !=
                   SQLITE_OK ||
               bindText(remove.stmt, 1, model) != SQLITE_OK || sqlite3_step(remove.stmt) != SQLITE_DONE) {
             return {false, lastError(db, "cannot forget vectors")};
           }
           return {true, {}};
         })
      .error;
}

// Hits keep the order of `ids`: for 8, 3 and 5, with 3 failing the filter, they are 8 and 5. A
// repeated id gives a repeated hit.
StoreError SqliteStore::filterMemories(const SearchFilter& filter, const std::vector<std::int64_t>& ids,
                                       std::vector<SearchHit>& out) {
  out.clear();
  if (ids.empty()) return {};
  const bool authors = schemaVersion_ >= kMembersVersion;
  // Refused rather than ignored, since dropping the condition would return memories of other
  // authors.
  if (filter.author && !authors) {
    return {StoreCode::failed, "cannot search: the database has no authors yet; start tolv-memory-service on it once"};
  }
  const std::string tagsJson = tagsToJson(filter.tags);
  return withReader([&](sqlite3* db) -> StoreError {
    Statement select;
    // ?1 is the id, bound anew for each one. The numbers 2 and 6 given to filterSql are given
    // again to bindFilter below, and the two calls must agree.
    const std::string sql = std::string("SELECT ") + rowColumnsOf(schemaVersion_) +
                            " FROM memories AS m WHERE m.id = ?1 AND " +
                            filterSql(filter.viewer, schemaVersion_, 2, filter.author.has_value(), 6,
                                      RetiredMemories::hidden, filter.noProject);
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &select.stmt, nullptr) != SQLITE_OK) {
      return lastError(db, "cannot search");
    }
    for (const std::int64_t id : ids) {
      ResetAfter reset{select.stmt};  // which clears the bindings too
      if (sqlite3_bind_int64(select.stmt, 1, id) != SQLITE_OK ||
          bindFilter(select.stmt, filter.viewer, 2, filter.project, filter.type, tagsJson, filter.author, 6, filter.since,
                     filter.until) != SQLITE_OK) {
        return lastError(db, "cannot search");
      }
      const int rc = sqlite3_step(select.stmt);
      if (rc == SQLITE_DONE) continue;
      if (rc != SQLITE_ROW) return lastError(db, "cannot search");
      SearchHit hit;
      hit.row = readRow(select.stmt, 0);
      out.push_back(std::move(hit));
    }
    return {};
  });
}

}  // namespace service::sqlite
