// What each kind of write does on the writer's connection, inside its batch's transaction: an
// insert, a remember (an equal memory's tags merged instead), a forget and a change in place.
#include <iterator>
#include <string_view>
#include <unordered_set>

#include "service/core/remember_request.h"
#include "service/store/sqlite/sqlite_store.h"

namespace service::sqlite {

namespace {

InsertResult runInsert(sqlite3* db, WriterStatements& statements, const Memory& memory, const std::string& storedAt,
                       std::int64_t identity) {
  InsertResult result;
  sqlite3_stmt* insert = statements.insert;
  ResetAfter reset{insert};
  const std::string tags = tagsToJson(memory.tags);
  const std::string author = memory.author.empty() ? std::string(kOwnerAuthor) : memory.author;
  int rc = bindText(insert, 1, memory.server);
  if (rc == SQLITE_OK) rc = bindText(insert, 2, memory.type);
  if (rc == SQLITE_OK) rc = bindText(insert, 3, memory.content);
  if (rc == SQLITE_OK) rc = bindText(insert, 4, tags);
  if (rc == SQLITE_OK) rc = bindOptional(insert, 5, memory.project);
  if (rc == SQLITE_OK) rc = sqlite3_bind_double(insert, 6, memory.confidence);
  if (rc == SQLITE_OK) rc = bindText(insert, 7, storedAt);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(insert, 8, identity);
  if (rc == SQLITE_OK) rc = bindText(insert, 9, author);
  if (rc == SQLITE_OK) rc = sqlite3_step(insert);
  if (rc != SQLITE_DONE) {
    result.error = lastError(db, "cannot store memory");
    return result;
  }
  result.id = sqlite3_last_insert_rowid(db);
  return result;
}

InsertResult runRemember(sqlite3* db, WriterStatements& statements, const Memory& memory, const std::string& storedAt) {
  InsertResult result;
  const std::int64_t identity = identityOf(memory.server, memory.project, memory.content);
  std::optional<std::int64_t> storedId;
  std::string storedTags;
  {
    sqlite3_stmt* find = statements.find;
    ResetAfter reset{find};
    int rc = sqlite3_bind_int64(find, 1, identity);
    if (rc == SQLITE_OK) rc = bindText(find, 2, memory.server);
    if (rc == SQLITE_OK) rc = bindOptional(find, 3, memory.project);
    if (rc == SQLITE_OK) rc = bindText(find, 4, memory.content);
    if (rc == SQLITE_OK) rc = sqlite3_step(find);
    if (rc == SQLITE_ROW) {
      storedId = sqlite3_column_int64(find, 0);
      storedTags = columnText(find, 1);
    } else if (rc != SQLITE_DONE) {
      result.error = lastError(db, "cannot store memory");
      return result;
    }
  }
  if (!storedId) return runInsert(db, statements, memory, storedAt, identity);

  result.id = *storedId;
  result.duplicate = true;
  // The new tags join the stored ones in their order; tags that are not a JSON array (written
  // by another program) are left alone.
  std::optional<std::vector<std::string>> tags = parseTags(storedTags);
  if (!tags) return result;
  std::unordered_set<std::string_view> seen(tags->begin(), tags->end());
  std::vector<std::string> fresh;
  for (const auto& tag : memory.tags) {
    if (seen.insert(tag).second) fresh.push_back(tag);
  }
  if (fresh.empty()) return result;
  tags->insert(tags->end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
  // However many merges led here, a memory's tags stay within their bounds.
  if (auto bound = checkTagBounds(*tags); !bound.empty()) {
    result = InsertResult{};
    result.error = {StoreCode::badInput,
                    "the merged tags of memory " + std::to_string(*storedId) + " " + bound + "; nothing was stored"};
    return result;
  }
  sqlite3_stmt* update = statements.updateTags;
  ResetAfter reset{update};
  const std::string merged = tagsToJson(*tags);
  int rc = bindText(update, 1, merged);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(update, 2, *storedId);
  if (rc == SQLITE_OK) rc = sqlite3_step(update);
  if (rc != SQLITE_DONE) result.error = lastError(db, "cannot store memory");
  return result;
}

ForgetResult runForget(sqlite3* db, WriterStatements& statements, std::int64_t id) {
  ForgetResult result;
  sqlite3_stmt* remove = statements.remove;
  ResetAfter reset{remove};
  if (sqlite3_bind_int64(remove, 1, id) != SQLITE_OK || sqlite3_step(remove) != SQLITE_DONE) {
    result.error = lastError(db, "cannot forget memory");
    return result;
  }
  if (sqlite3_changes(db) == 0) result.error = memoryNotFound(id);
  return result;
}

UpdateResult runUpdate(sqlite3* db, WriterStatements& statements, std::int64_t id, const MemoryChange& change) {
  UpdateResult result;
  StoredMemory row;
  {
    sqlite3_stmt* select = statements.select;
    ResetAfter reset{select};
    int rc = sqlite3_bind_int64(select, 1, id);
    if (rc == SQLITE_OK) rc = sqlite3_step(select);
    if (rc == SQLITE_DONE) {
      result.error = memoryNotFound(id);
      return result;
    }
    if (rc != SQLITE_ROW) {
      result.error = lastError(db, "cannot change memory");
      return result;
    }
    row = readRow(select, 0);
  }
  Memory& m = row.memory;
  applyChange(m, change);
  const std::int64_t identity = identityOf(m.server, m.project, m.content);
  {
    sqlite3_stmt* find = statements.find;
    ResetAfter reset{find};
    int rc = sqlite3_bind_int64(find, 1, identity);
    if (rc == SQLITE_OK) rc = bindText(find, 2, m.server);
    if (rc == SQLITE_OK) rc = bindOptional(find, 3, m.project);
    if (rc == SQLITE_OK) rc = bindText(find, 4, m.content);
    if (rc == SQLITE_OK) rc = sqlite3_step(find);
    if (rc == SQLITE_ROW && sqlite3_column_int64(find, 0) != id) {
      result.conflictId = sqlite3_column_int64(find, 0);
      result.error = memoryConflict(result.conflictId);
      return result;
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      result.error = lastError(db, "cannot change memory");
      return result;
    }
  }
  sqlite3_stmt* update = statements.update;
  ResetAfter reset{update};
  const std::string tags = tagsToJson(m.tags);
  int rc = bindText(update, 1, m.server);
  if (rc == SQLITE_OK) rc = bindText(update, 2, m.type);
  if (rc == SQLITE_OK) rc = bindText(update, 3, m.content);
  if (rc == SQLITE_OK) rc = bindText(update, 4, tags);
  if (rc == SQLITE_OK) rc = bindOptional(update, 5, m.project);
  if (rc == SQLITE_OK) rc = sqlite3_bind_double(update, 6, m.confidence);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(update, 7, identity);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(update, 8, id);
  if (rc == SQLITE_OK) rc = sqlite3_step(update);
  if (rc != SQLITE_DONE) result.error = lastError(db, "cannot change memory");
  return result;
}

}  // namespace

void runJob(sqlite3* db, WriterStatements& statements, WriteJob& job) {
  switch (job.kind) {
    case WriteJob::Kind::insert:
      job.inserted = runInsert(db, statements, *job.memory, job.storedAt,
                               identityOf(job.memory->server, job.memory->project, job.memory->content));
      break;
    case WriteJob::Kind::remember: job.inserted = runRemember(db, statements, *job.memory, job.storedAt); break;
    case WriteJob::Kind::forget: job.forgotten = runForget(db, statements, job.id); break;
    case WriteJob::Kind::update: job.updated = runUpdate(db, statements, job.id, *job.change); break;
    case WriteJob::Kind::vectors: job.vectorsError = runStoreVectors(db, statements, job); break;
  }
}

}  // namespace service::sqlite
