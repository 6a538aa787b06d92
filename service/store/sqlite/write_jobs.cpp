// What each kind of write does on the writer's connection, inside its batch's transaction: an
// insert, a remember (an equal memory's tags merged instead), a forget and a change in place.
#include <iterator>
#include <string_view>
#include <unordered_set>

#include "service/core/clock.h"
#include "service/core/remember_request.h"
#include "service/store/sqlite/sqlite_store.h"

namespace service::sqlite {

// Carries out one WriteJob at a time: runJob picks the function by the job's kind and puts its
// result, error included, back into the job. The functions share the prepared statements in
// WriterStatements, and a ResetAfter frees each one when its user returns, so the next job finds
// it ready. An update or a restore first fetches the row as the viewer may see it, then looks for
// an equal live memory, and writes only when both checks pass. keepRevision serves runUpdate and
// must be given the row as it was before the change. Only a mirror undoes its own partial work
// here.
StoreError keepRevision(sqlite3* db, WriterStatements& statements, const StoredMemory& before,
                        const std::string& replacedAt) {
  sqlite3_stmt* revise = statements.revise;
  ResetAfter reset{revise};
  const Memory& old = before.memory;
  const std::string tags = tagsToJson(old.tags);
  int rc = sqlite3_bind_int64(revise, 1, before.id);
  if (rc == SQLITE_OK) rc = bindText(revise, 2, old.type);
  if (rc == SQLITE_OK) rc = bindText(revise, 3, old.content);
  if (rc == SQLITE_OK) rc = bindText(revise, 4, tags);
  if (rc == SQLITE_OK) rc = bindOptional(revise, 5, old.project);
  if (rc == SQLITE_OK) rc = sqlite3_bind_double(revise, 6, old.confidence);
  if (rc == SQLITE_OK) rc = bindText(revise, 7, before.updatedAt);
  if (rc == SQLITE_OK) rc = bindText(revise, 8, replacedAt);
  if (rc == SQLITE_OK) rc = sqlite3_step(revise);
  if (rc != SQLITE_DONE) return lastError(db, "cannot keep the revision of memory " + std::to_string(before.id));
  return {};
}

// Answers SQLITE_ROW with `id` and `tags` set, SQLITE_DONE with both left as they were, or an
// error code. The type, tags and confidence are not bound, so they play no part in the match. An
// empty author stands for kOwnerAuthor, as in runInsert; if the two differed, a memory stored
// without an author would not be found again.
int findLiveMemory(WriterStatements& statements, const Memory& memory, std::int64_t& id, std::string& tags) {
  sqlite3_stmt* find = statements.find;
  ResetAfter reset{find};
  const std::string scope(scopeName(memory.scope));
  const std::string author = memory.author.empty() ? std::string(kOwnerAuthor) : memory.author;
  int rc = sqlite3_bind_int64(find, 1, identityOf(memory));
  if (rc == SQLITE_OK) rc = bindText(find, 2, memory.server);
  if (rc == SQLITE_OK) rc = bindOptional(find, 3, memory.project);
  if (rc == SQLITE_OK) rc = bindText(find, 4, memory.content);
  if (rc == SQLITE_OK) rc = bindText(find, 5, scope);
  if (rc == SQLITE_OK) rc = bindText(find, 6, author);
  if (rc == SQLITE_OK) rc = sqlite3_step(find);
  if (rc == SQLITE_ROW) {
    id = sqlite3_column_int64(find, 0);
    tags = columnText(find, 1);
  }
  return rc;
}

// Applies no visibility rule; selectVisible adds it. Retired rows must come back too, because
// runRestore starts from one. `row` changes only on SQLITE_ROW.
int selectMemory(WriterStatements& statements, std::int64_t id, StoredMemory& row) {
  sqlite3_stmt* select = statements.select;
  ResetAfter reset{select};
  int rc = sqlite3_bind_int64(select, 1, id);
  if (rc == SQLITE_OK) rc = sqlite3_step(select);
  if (rc == SQLITE_ROW) row = readRow(select, 0);
  return rc;
}

namespace {

// Does not look for an equal memory itself; runRemember does so before it calls this. The identity
// is passed in so that runRemember need not compute it twice.
InsertResult runInsert(sqlite3* db, WriterStatements& statements, const Memory& memory, const std::string& storedAt,
                       std::int64_t identity) {
  InsertResult result;
  sqlite3_stmt* insert = statements.insert;
  ResetAfter reset{insert};
  const std::string tags = tagsToJson(memory.tags);
  const std::string author = memory.author.empty() ? std::string(kOwnerAuthor) : memory.author;
  const std::string scope(scopeName(memory.scope));
  int rc = bindText(insert, 1, memory.server);
  if (rc == SQLITE_OK) rc = bindText(insert, 2, memory.type);
  if (rc == SQLITE_OK) rc = bindText(insert, 3, memory.content);
  if (rc == SQLITE_OK) rc = bindText(insert, 4, tags);
  if (rc == SQLITE_OK) rc = bindOptional(insert, 5, memory.project);
  if (rc == SQLITE_OK) rc = sqlite3_bind_double(insert, 6, memory.confidence);
  if (rc == SQLITE_OK) rc = bindText(insert, 7, storedAt);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(insert, 8, identity);
  if (rc == SQLITE_OK) rc = bindText(insert, 9, author);
  if (rc == SQLITE_OK) rc = bindText(insert, 10, scope);
  if (rc == SQLITE_OK) rc = sqlite3_step(insert);
  if (rc != SQLITE_DONE) {
    result.error = lastError(db, "cannot store memory");
    return result;
  }
  // Read straight after the step, since another insert on this connection would replace the value.
  result.id = sqlite3_last_insert_rowid(db);
  return result;
}

// Inserts when no equal live memory is found, and otherwise only adds tags to the stored one. Its
// type and confidence stay as they were, even where the new memory's differ.
InsertResult runRemember(sqlite3* db, WriterStatements& statements, const Memory& memory, const std::string& storedAt) {
  InsertResult result;
  const std::int64_t identity = identityOf(memory);
  std::optional<std::int64_t> storedId;
  std::string storedTags;
  {
    std::int64_t found = 0;
    const int rc = findLiveMemory(statements, memory, found, storedTags);
    if (rc == SQLITE_ROW) {
      storedId = found;
    } else if (rc != SQLITE_DONE) {
      result.error = lastError(db, "cannot store memory");
      return result;
    }
  }
  if (!storedId) return runInsert(db, statements, memory, storedAt, identity);

  result.id = *storedId;
  // Set even when no tag is added, so the caller learns that the id belongs to an older row.
  result.duplicate = true;
  // The new tags join the stored ones in their order; tags that are not a JSON array (written
  // by another program) are left alone.
  std::optional<std::vector<std::string>> tags = parseTags(storedTags);
  if (!tags) return result;
  // The views point into the strings of *tags, so *tags must not change while `seen` is in use;
  // the new tags therefore gather in `fresh` and join after the loop.
  std::unordered_set<std::string_view> seen(tags->begin(), tags->end());
  std::vector<std::string> fresh;
  for (const auto& tag : memory.tags) {
    // insert().second is false for a tag already seen, stored or new. Stored a, b with new b, c, c
    // gives fresh c and merged a, b, c.
    if (seen.insert(tag).second) fresh.push_back(tag);
  }
  // With nothing to add, the row is not written at all.
  if (fresh.empty()) return result;
  tags->insert(tags->end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
  // However many merges led here, a memory's tags stay within their bounds.
  if (auto bound = checkTagBounds(*tags); !bound.empty()) {
    // Starts from an empty result, so that the id and the duplicate mark set above do not go out
    // with the error.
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

// The memory `id` as `viewer` may reach it: SQLITE_ROW with the row, SQLITE_DONE for one it may
// not see as for none.
int selectVisible(WriterStatements& statements, std::int64_t id, const Viewer& viewer, StoredMemory& row) {
  // `row` is filled even when a hidden memory is answered with SQLITE_DONE, so callers must go by
  // the code and not by the row.
  const int rc = selectMemory(statements, id, row);
  return rc == SQLITE_ROW && !viewer.sees(row.memory) ? SQLITE_DONE : rc;
}

// The visibility check comes before the delete, and a memory the viewer may not see gets the same
// error as one that does not exist.
ForgetResult runForget(sqlite3* db, WriterStatements& statements, std::int64_t id, const Viewer& viewer) {
  ForgetResult result;
  StoredMemory row;
  if (const int rc = selectVisible(statements, id, viewer, row); rc != SQLITE_ROW) {
    result.error = rc == SQLITE_DONE ? memoryNotFound(id) : lastError(db, "cannot forget memory");
    return result;
  }
  sqlite3_stmt* remove = statements.remove;
  ResetAfter reset{remove};
  if (sqlite3_bind_int64(remove, 1, id) != SQLITE_OK || sqlite3_step(remove) != SQLITE_DONE) {
    result.error = lastError(db, "cannot forget memory");
    return result;
  }
  // sqlite3_changes counts the rows the statement itself changed, not those its triggers deleted,
  // so vectors removed along with a memory do not hide a zero.
  if (sqlite3_changes(db) == 0) result.error = memoryNotFound(id);
  return result;
}

// The steps run from refusal to write: visibility, scope, conflict, revision, update. Up to the
// revision nothing has been written, so those refusals leave the database as it was.
UpdateResult runUpdate(sqlite3* db, WriterStatements& statements, std::int64_t id, const MemoryChange& change,
                       const Viewer& viewer) {
  UpdateResult result;
  StoredMemory row;
  if (const int rc = selectVisible(statements, id, viewer, row); rc != SQLITE_ROW) {
    result.error = rc == SQLITE_DONE ? memoryNotFound(id) : lastError(db, "cannot change memory");
    return result;
  }
  // Must see the stored memory, so it runs before applyChange alters the row.
  if (StoreError refused = checkScopeChange(row.memory, change, viewer); !refused.empty()) {
    result.error = refused;
    return result;
  }
  // A copy, because applyChange works in place through `m`, and the old text is needed for the
  // comparison and the revision below.
  const StoredMemory before = row;
  Memory& m = row.memory;
  applyChange(m, change);
  // Computed after the change and stored with it; a stale identity would keep findLiveMemory from
  // matching the row by its new values.
  const std::int64_t identity = identityOf(m);
  {
    std::int64_t other = 0;
    std::string tags;
    const int rc = findLiveMemory(statements, m, other, tags);
    // The search can find the memory itself, for instance when only its tags change. For id 12,
    // finding 12 is no conflict, while finding 7 is one and is reported as conflictId 7.
    if (rc == SQLITE_ROW && other != id) {
      result.conflictId = other;
      result.error = memoryConflict(result.conflictId);
      return result;
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      result.error = lastError(db, "cannot change memory");
      return result;
    }
  }
  // One timestamp serves both the revision and the update, so the old text ends at the moment the
  // new one begins.
  const std::string now = currentTimestamp();
  // Only a change of the text keeps a revision; a change of tags, type or project alone does not.
  // If the revision cannot be kept, the update does not run, so no text is overwritten without it.
  if (m.content != before.memory.content) {
    if (auto error = keepRevision(db, statements, before, now); !error.empty()) {
      result.error = error;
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
  if (rc == SQLITE_OK) rc = bindText(update, 9, now);
  const std::string scope(scopeName(m.scope));
  if (rc == SQLITE_OK) rc = bindText(update, 10, scope);
  if (rc == SQLITE_OK) rc = sqlite3_step(update);
  if (rc != SQLITE_DONE) result.error = lastError(db, "cannot change memory");
  return result;
}

// `restored` becomes true only when the row was brought back.
RestoreResult runRestore(sqlite3* db, WriterStatements& statements, std::int64_t id, const Viewer& viewer) {
  RestoreResult result;
  StoredMemory row;
  if (const int rc = selectVisible(statements, id, viewer, row); rc != SQLITE_ROW) {
    result.error = rc == SQLITE_DONE ? memoryNotFound(id) : lastError(db, "cannot restore memory");
    return result;
  }
  // A memory that is already live is no error: the result comes back with `restored` unset and
  // nothing written.
  if (!row.retiredAt) return result;
  {
    std::string tags;
    // An equal memory may have been stored while this one was retired, and restoring would make
    // two. The row is itself retired, so the search must pass over it; that is why any hit is a
    // conflict here, without the comparison of ids that runUpdate makes.
    const int rc = findLiveMemory(statements, row.memory, result.conflictId, tags);
    if (rc == SQLITE_ROW) {
      result.error = memoryConflict(result.conflictId);
      return result;
    }
    result.conflictId = 0;
    if (rc != SQLITE_DONE) {
      result.error = lastError(db, "cannot restore memory");
      return result;
    }
  }
  Statement restore;
  const std::string now = currentTimestamp();
  // The content is not among the columns set, so the memory_vectors_change trigger stays quiet and
  // the vectors still kept for this memory remain.
  if (sqlite3_prepare_v2(db, "UPDATE memories SET retired_at = NULL, updated_at = ?1 WHERE id = ?2", -1, &restore.stmt,
                         nullptr) != SQLITE_OK ||
      bindText(restore.stmt, 1, now) != SQLITE_OK || sqlite3_bind_int64(restore.stmt, 2, id) != SQLITE_OK ||
      sqlite3_step(restore.stmt) != SQLITE_DONE) {
    result.error = lastError(db, "cannot restore memory");
    return result;
  }
  result.restored = true;
  return result;
}

// A mirror in a savepoint of its own, so that a mirror that fails part way leaves nothing of it
// in the batch's transaction, whatever it answers.
MirrorResult runMirrorInSavepoint(sqlite3* db, WriterStatements& statements, const std::vector<MirrorFile>& files) {
  MirrorResult result;
  if (execute(db, "SAVEPOINT mirror") != SQLITE_OK) {
    result.error = lastError(db, "cannot mirror");
    return result;
  }
  result = runMirrorJob(db, statements, files, currentTimestamp());
  // ROLLBACK TO undoes the work but leaves the savepoint open, so RELEASE has to follow on failure
  // as well as on success.
  if (!result.error.empty()) execute(db, "ROLLBACK TO mirror");
  // An error from the mirror itself is kept over one from the release. If only the release fails,
  // the file results are dropped, so that none is reported beside the error.
  if (execute(db, "RELEASE mirror") != SQLITE_OK && result.error.empty()) {
    result.files.clear();
    result.error = lastError(db, "cannot mirror");
  }
  return result;
}

}  // namespace

InsertResult insertRow(sqlite3* db, WriterStatements& statements, const Memory& memory, const std::string& storedAt) {
  return runInsert(db, statements, memory, storedAt, identityOf(memory));
}

// The pointers a kind reads must be set beforehand: memory for insert and remember, change for
// update, files for mirror, model and vectors for vectors. Nothing is returned, so a caller learns
// of a failure only from the field its kind fills.
void runJob(sqlite3* db, WriterStatements& statements, WriteJob& job) {
  switch (job.kind) {
    case WriteJob::Kind::insert: job.inserted = insertRow(db, statements, *job.memory, job.storedAt); break;
    case WriteJob::Kind::remember: job.inserted = runRemember(db, statements, *job.memory, job.storedAt); break;
    case WriteJob::Kind::forget: job.forgotten = runForget(db, statements, job.id, job.viewer); break;
    case WriteJob::Kind::update: job.updated = runUpdate(db, statements, job.id, *job.change, job.viewer); break;
    case WriteJob::Kind::restore: job.restored = runRestore(db, statements, job.id, job.viewer); break;
    case WriteJob::Kind::mirror: job.mirrored = runMirrorInSavepoint(db, statements, *job.files); break;
    case WriteJob::Kind::vectors: job.vectorsError = runStoreVectors(db, statements, job); break;
  }
}

}  // namespace service::sqlite
