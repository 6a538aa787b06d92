// The PostgreSQL store's writes: remember (an equal memory's tags merged instead), insert, the
// import's batch in one transaction, a change in place and a forget.
#include <algorithm>
#include <set>

#include "service/store/postgres/postgres_store.h"

namespace service::postgres {

// The identity of a memory, the table's unique key among live memories: SHA-256 over server,
// project (absent and empty differ) and content, each with its length, in hex.
std::string identityOf(const std::string& server, const std::optional<std::string>& project,
                       const std::string& content) {
  // The length before each part keeps the borders apart, so that moving a character from one part
  // to the next changes the hash. Server "ab", project "x", content "hi" gives "2:ab11:x2:hi";
  // without a project it is "2:ab02:hi", and with an empty one "2:ab10:2:hi". A change of this
  // layout changes the identity of every memory, and rows stored before would no longer be found
  // as equal.
  std::string data;
  const auto add = [&](const std::string& part) {
    data += std::to_string(part.size());
    data += ':';
    data += part;
  };
  add(server);
  data += project ? '1' : '0';
  if (project) add(*project);
  add(content);
  return memberKeyHash(data);
}

// Type, tags and confidence take no part, so memories that differ only in these are equal. A
// shared memory leaves the author out too: two authors storing the same content meet in one row. A
// private one hashes the author on top, so each author has their own row beside the shared one.
// The empty author counts as kOwnerAuthor, as in memoryParams; the two must agree, or the identity
// would not fit the author column.
std::string identityOf(const Memory& memory) {
  const std::string shared = identityOf(memory.server, memory.project, memory.content);
  if (memory.scope == MemoryScope::shared) return shared;
  const std::string author = memory.author.empty() ? std::string(kOwnerAuthor) : memory.author;
  return memberKeyHash(shared + ":private:" + std::to_string(author.size()) + ":" + author);
}

namespace {

// Stores the memory, or merges its tags into the equal live one stored: one statement, so that
// two services storing the same memory at once store one row and both are told its id. New tags
// join the stored ones in their order, each once.
constexpr const char* kRemember =
    "INSERT INTO memories AS m (server, type, content, tags, project, confidence, stored_at, identity, author,"
    " updated_at, scope) VALUES ($1, $2, $3, $4::jsonb, $5, $6::double precision, $7, decode($8, 'hex'), $9, $7, $10)"
    " ON CONFLICT (identity) WHERE retired_at IS NULL DO UPDATE SET tags = CASE WHEN jsonb_typeof(m.tags) = 'array' "
    "THEN m.tags || COALESCE("
    "   (SELECT jsonb_agg(x.t ORDER BY x.n) FROM (SELECT e.t, min(e.n) AS n"
    "    FROM jsonb_array_elements(EXCLUDED.tags) WITH ORDINALITY AS e(t, n) GROUP BY e.t) AS x"
    "    WHERE NOT m.tags @> jsonb_build_array(x.t)), '[]'::jsonb) ELSE m.tags END"
    " RETURNING m.id, (m.xmax = 0) AS inserted";

// Has no ON CONFLICT clause: an equal live memory breaks the unique key and the statement fails,
// where kRemember would merge.
constexpr const char* kInsert =
    "INSERT INTO memories (server, type, content, tags, project, confidence, stored_at, identity, author, updated_at,"
    " scope) VALUES ($1, $2, $3, $4::jsonb, $5, $6::double precision, $7, decode($8, 'hex'), $9, $7, $10) RETURNING id";

// The order is that of $1 to $10 in both kInsert and kRemember. $7 fills stored_at and updated_at
// alike, so a new row starts with the two equal. rememberManyAt reads the identity back as element
// 7, so a parameter put before it has to change that index as well.
Params memoryParams(const Memory& memory, const std::string& storedAt) {
  return {memory.server,
          memory.type,
          memory.content,
          tagsToJson(memory.tags),
          memory.project,
          number(memory.confidence),
          storedAt,
          identityOf(memory),
          memory.author.empty() ? std::string(kOwnerAuthor) : memory.author,
          std::string(scopeName(memory.scope))};
}

}  // namespace

// Stores `memory` with `sql`: kInsert, or kRemember, which also answers whether the row was there
// already (`merges`).
InsertResult PostgresStore::store(const char* sql, bool merges, const Memory& memory, const std::string& storedAt) {
  InsertResult result;
  // PostgreSQL text cannot hold a NUL byte, so such a memory is refused before a connection is
  // asked for.
  if (holdsNul(memory)) return {0, false, nulRefused()};
  result.error = withWrite([&](PGconn* conn) -> StoreError {
    Result r = exec(conn, sql, memoryParams(memory, storedAt));
    if (!r.ok() || r.rows() != 1) return fail(conn, r, "cannot store memory");
    result.id = std::stoll(r.text(0, 0));
    // kInsert returns the id only; testing `merges` first keeps the second column from being read
    // where there is none. For kRemember "t" means that the row was inserted, anything else that
    // an equal one was there.
    result.duplicate = merges && r.text(0, 1) != "t";
    return {};
  });
  // An id read before a later failure must not reach the caller beside an error.
  if (!result.error.empty()) result = {0, false, result.error};
  return result;
}

// Hands the statement to a write loop and reports through `done` instead of a return value. The
// two refusals call `done` before this function returns, so a caller must not hold anything then
// that `done` needs.
void PostgresStore::rememberThen(Memory memory, std::function<void(InsertResult)> done, WriteOn) {
  if (mode_ == OpenMode::readOnly || loops_.empty()) {
    done({0, false, {StoreCode::failed, "store is open read-only"}});
    return;
  }
  if (holdsNul(memory)) {
    done({0, false, nulRefused()});
    return;
  }
  // Counted only after the refusals, which return without lowering the count. From here on the
  // callback lowers it once, on success and on failure.
  countWrite(1);
  WriteLoop::Call call;
  call.sql = kRemember;
  // The timestamp is that of the call, not of the moment the loop gets to run the statement.
  call.params = memoryParams(memory, currentTimestamp());
  call.what = "cannot store memory";
  // The position after the commit is only needed to know when a replica has it.
  call.recordCommit = !replicas_.empty();
  // The callback uses `this`, so the store has to outlive every call submitted. The commit is
  // noted first, before the outcome is taken apart, so that it is on record by the time `done`
  // runs.
  call.done = [this, done = std::move(done)](WriteLoop::Outcome outcome) {
    if (outcome.committed > 0) noteWritten(outcome.committed);
    InsertResult result;
    // An answer without exactly one row is made an error here, because the branch below reads row
    // 0 unchecked.
    if (outcome.error.empty() && outcome.result.rows() != 1) {
      outcome.error = {StoreCode::failed, "cannot store memory: the database returned no row"};
    }
    if (outcome.error.empty()) {
      result.id = std::stoll(outcome.result.text(0, 0));
      result.duplicate = outcome.result.text(0, 1) != "t";
    } else {
      result.error = std::move(outcome.error);
    }
    // Lowered before `done`, so that code run from there no longer finds this write counted.
    countWrite(-1);
    done(std::move(result));
  };
  loop().submit(std::move(call));
}

// Without a write loop the synchronous forget does the work and gives the error, and `done` runs
// before this function returns.
void PostgresStore::forgetThen(std::int64_t id, const Viewer& viewer, std::function<void(ForgetResult)> done) {
  if (mode_ == OpenMode::readOnly || loops_.empty()) {
    done(forget(id, viewer));
    return;
  }
  countWrite(1);
  // A memory the viewer may not see is not deleted, and answered as one that is not there.
  static const std::string forgetSql = "DELETE FROM memories AS m WHERE m.id = $1" + visibleSql("$2");
  WriteLoop::Call call;
  // The pointer stays good after this function returns because the string behind it is static; a
  // local string would be gone while the call still waits in the loop.
  call.sql = forgetSql.c_str();
  call.params = {std::to_string(id), viewerParam(viewer)};
  call.what = "cannot forget memory";
  call.recordCommit = !replicas_.empty();
  call.done = [this, id, done = std::move(done)](WriteLoop::Outcome outcome) {
    if (outcome.committed > 0) noteWritten(outcome.committed);
    ForgetResult result;
    result.error = std::move(outcome.error);
    // The count of deleted rows comes as text. The error is looked at first, since after a failure
    // there may be no result to count from.
    if (result.error.empty() && std::string(PQcmdTuples(outcome.result.res)) == "0") result.error = memoryNotFound(id);
    countWrite(-1);
    done(std::move(result));
  };
  loop().submit(std::move(call));
}

// An equal live memory is an error here, never a duplicate: kInsert does not merge.
InsertResult PostgresStore::insert(const Memory& memory, const std::string& storedAt) {
  return store(kInsert, false, memory, storedAt);
}

// When the memory merges into a stored one, `storedAt` goes unused: the conflict branch of
// kRemember sets the tags alone, and the row keeps its dates, type, confidence and author.
InsertResult PostgresStore::rememberAt(const Memory& memory, const std::string& storedAt) {
  return store(kRemember, true, memory, storedAt);
}

// Result i belongs to memory i. A memory refused by itself carries its own error while the others
// are stored; an error of the transaction as a whole replaces every result.
std::vector<InsertResult> PostgresStore::rememberManyAt(const std::vector<TimedMemory>& memories) {
  std::vector<InsertResult> results(memories.size());
  if (memories.empty()) return results;
  const std::string now = currentTimestamp();
  // One transaction for all (one commit, one sync), a savepoint for each, so that a memory the
  // database refuses fails alone. A memory stored earlier in the same transaction is updated by
  // the same transaction, which the inserted flag of kRemember cannot tell: the identities of
  // the batch tell instead.
  const StoreError batchError = withWrite([&](PGconn* conn) -> StoreError {
    const std::string what = "cannot store memory";
    Result begun = beginTransaction(conn);
    if (!begun.ok()) return fail(conn, begun, what);
    std::set<std::string> identities;
    for (std::size_t i = 0; i < memories.size(); ++i) {
      // Cleared inside the lambda, as the set of identities is made inside it, so that a second
      // run would start from nothing.
      results[i] = {};
      const Memory& memory = memories[i].memory;
      if (holdsNul(memory)) {
        results[i].error = nulRefused();
        continue;
      }
      // Memories without a date of their own all share the one `now` taken before the transaction.
      const Params params = memoryParams(memory, memories[i].storedAt.empty() ? now : memories[i].storedAt);
      // PostgreSQL refuses every further statement of a transaction after one has failed, until it
      // is rolled back. Going back to the savepoint undoes just this memory: with the second of
      // three refused, the first and third are still committed. The name can be used again in each
      // round, as the newest savepoint of a name is the one meant.
      Result saved(PQexec(conn, "SAVEPOINT one"));
      if (!saved.ok()) return failAndRollBack(conn, saved, what);
      Result r = exec(conn, kRemember, params);
      if (!r.ok() || r.rows() != 1) {
        // With the connection gone there is no savepoint to go back to and the transaction is
        // lost, so the whole batch fails.
        if (connectionLost(conn)) return fail(conn, r, what);
        // The error is taken before the rollback, which is a new command on the same connection.
        results[i].error = fail(conn, r, what);
        Result back(PQexec(conn, "ROLLBACK TO SAVEPOINT one"));
        if (!back.ok()) return failAndRollBack(conn, back, what);
        continue;
      }
      results[i].id = std::stoll(r.text(0, 0));
      // Reached only by a stored memory, so a refused one does not turn a later equal one into a
      // duplicate. For a batch of A, A with A not yet in the table, the first is new and the
      // second a duplicate; with A already there, both are.
      const bool firstInBatch = identities.insert(*params[7]).second;
      results[i].duplicate = !firstInBatch || r.text(0, 1) != "t";
    }
    Result committed = commitTransaction(conn);
    if (!committed.ok()) return fail(conn, committed, what);
    return {};
  });
  // Without a reported commit no id can be relied on, so the ids collected so far are dropped and
  // each memory gets the batch's error.
  if (!batchError.empty()) std::fill(results.begin(), results.end(), InsertResult{0, false, batchError});
  return results;
}

// Reads, checks and writes in one transaction: lock the row, test the change, look for an equal
// live memory, keep the old content, then update. Each early return after BEGIN has to end the
// transaction first, or the connection would go back with it open.
UpdateResult PostgresStore::update(std::int64_t id, const MemoryChange& change, const Viewer& viewer) {
  UpdateResult result;
  result.error = withWrite([&](PGconn* conn) -> StoreError {
    const std::string what = "cannot change memory";
    const std::string idText = std::to_string(id);
    Result begun = beginTransaction(conn);
    if (!begun.ok()) return fail(conn, begun, what);
    // FOR UPDATE holds the row until the transaction ends, so that two changes of one memory run
    // one after the other and the second starts from what the first wrote.
    Result row = exec(conn,
                      std::string("SELECT ") + kRowColumns + " FROM memories AS m WHERE m.id = $1" + visibleSql("$2") +
                          " FOR UPDATE",
                      {idText, viewerParam(viewer)});
    if (!row.ok()) return failAndRollBack(conn, row, what);
    if (row.rows() == 0) {
      Result rollback(PQexec(conn, "ROLLBACK"));
      return memoryNotFound(id);
    }
    const StoredMemory before = readRow(row, 0);
    if (StoreError refused = checkScopeChange(before.memory, change, viewer); !refused.empty()) {
      Result rollback(PQexec(conn, "ROLLBACK"));
      return refused;
    }
    // `before` stays as read: the content comparison and the revision below need the old values.
    Memory m = before.memory;
    applyChange(m, change);
    // Tested after the change is applied, since it is the resulting memory that gets written.
    if (holdsNul(m)) {
      Result rollback(PQexec(conn, "ROLLBACK"));
      return nulRefused();
    }
    const std::string identity = identityOf(m);
    // The own id is left out because a change of tags or type alone keeps the identity, and the
    // memory would otherwise conflict with itself.
    Result other =
        exec(conn, "SELECT id FROM memories WHERE identity = decode($1, 'hex') AND id <> $2 AND retired_at IS NULL",
             {identity, idText});
    if (!other.ok()) return failAndRollBack(conn, other, what);
    if (other.rows() > 0) {
      Result rollback(PQexec(conn, "ROLLBACK"));
      result.conflictId = std::stoll(other.text(0, 0));
      return memoryConflict(result.conflictId);
    }
    const std::string now = currentTimestamp();
    // Only new content leaves a revision; a change of tags, type, project, confidence or scope
    // does not. It is written in the same transaction, so a failed update leaves no revision
    // behind.
    if (m.content != before.memory.content) {
      Result kept = keepRevision(conn, before, now);
      if (!kept.ok()) return failAndRollBack(conn, kept, what);
    }
    Result updated =
        exec(conn,
             "UPDATE memories SET type = $1, content = $2, tags = $3::jsonb, project = $4,"
             " confidence = $5::double precision, identity = decode($6, 'hex'), updated_at = $8, scope = $9"
             " WHERE id = $7",
             {m.type, m.content, tagsToJson(m.tags), m.project, number(m.confidence), identity, idText, now,
              std::string(scopeName(m.scope))});
    if (!updated.ok()) {
      // An equal memory stored by another service since the check above.
      if (updated.sqlState() == "23505") {
        // The failed statement has made the transaction unusable, so it must end before the lookup
        // of the other memory's id can run.
        Result rollback(PQexec(conn, "ROLLBACK"));
        Result again =
            exec(conn, "SELECT id FROM memories WHERE identity = decode($1, 'hex') AND retired_at IS NULL", {identity});
        if (again.ok() && again.rows() == 1) result.conflictId = std::stoll(again.text(0, 0));
        return result.conflictId != 0 ? memoryConflict(result.conflictId) : fail(conn, again, what);
      }
      return failAndRollBack(conn, updated, what);
    }
    Result committed = commitTransaction(conn);
    if (!committed.ok()) return fail(conn, committed, what);
    return {};
  });
  // A conflictId goes out with a conflict only; any other error clears one that was set on the
  // way.
  if (!result.error.empty() && result.error.code != StoreCode::conflict) result.conflictId = 0;
  return result;
}

// Makes a retired memory live again by clearing retired_at. No error with `restored` false means
// that the memory was live already and nothing was changed.
RestoreResult PostgresStore::restore(std::int64_t id, const Viewer& viewer) {
  RestoreResult result;
  result.error = withWrite([&](PGconn* conn) -> StoreError {
    const std::string what = "cannot restore memory";
    const std::string idText = std::to_string(id);
    Result begun(PQexec(conn, "BEGIN"));
    if (!begun.ok()) return fail(conn, begun, what);
    // The identity is taken as stored, not computed again, so the search below compares the very
    // value the unique key holds.
    Result row = exec(conn,
                      "SELECT encode(m.identity, 'hex'), m.retired_at IS NOT NULL FROM memories AS m WHERE m.id = $1" +
                          visibleSql("$2") + " FOR UPDATE",
                      {idText, viewerParam(viewer)});
    if (!row.ok()) return failAndRollBack(conn, row, what);
    if (row.rows() == 0) {
      Result rollback(PQexec(conn, "ROLLBACK"));
      return memoryNotFound(id);
    }
    if (row.text(0, 1) != "t") {
      Result rollback(PQexec(conn, "ROLLBACK"));
      return {};
    }
    // No need to leave out the own id as update does: this row is still retired, so the search
    // among live ones cannot find it.
    Result other = exec(conn, "SELECT id FROM memories WHERE identity = decode($1, 'hex') AND retired_at IS NULL",
                        {row.text(0, 0)});
    if (!other.ok()) return failAndRollBack(conn, other, what);
    if (other.rows() > 0) {
      Result rollback(PQexec(conn, "ROLLBACK"));
      result.conflictId = std::stoll(other.text(0, 0));
      return memoryConflict(result.conflictId);
    }
    Result restored = exec(conn, "UPDATE memories SET retired_at = NULL, updated_at = $2 WHERE id = $1",
                           {idText, currentTimestamp()});
    if (!restored.ok()) {
      // An equal memory became live between the search and this statement; the unique key catches
      // what the search could not.
      if (restored.sqlState() == "23505") {
        Result rollback(PQexec(conn, "ROLLBACK"));
        return {StoreCode::conflict, "a live memory of the same server and project holds this content already"};
      }
      return failAndRollBack(conn, restored, what);
    }
    Result committed(PQexec(conn, "COMMIT"));
    if (!committed.ok()) return fail(conn, committed, what);
    // Set only after the commit, so that a failed one is not reported as a restore.
    result.restored = true;
    return {};
  });
  if (!result.error.empty()) result.restored = false;
  return result;
}

// Runs on the caller's connection and inside its transaction, and leaves checking the result to
// the caller. The old updated_at and `replacedAt` together bound the time in which this content
// was the current one. Author and scope are not kept.
Result keepRevision(PGconn* conn, const StoredMemory& before, const std::string& replacedAt) {
  const Memory& old = before.memory;
  return exec(conn,
              "INSERT INTO memory_revisions (memory_id, type, content, tags, project, confidence, updated_at,"
              " replaced_at) VALUES ($1, $2, $3, $4::jsonb, $5, $6::double precision, $7, $8)",
              {std::to_string(before.id), old.type, old.content, tagsToJson(old.tags), old.project,
               number(old.confidence), before.updatedAt, replacedAt});
}

// One statement, so no explicit transaction is needed. The row is deleted, not marked with
// retired_at, so restore cannot bring it back. An id that does not exist and one the viewer may
// not see both delete no row and give the same answer.
ForgetResult PostgresStore::forget(std::int64_t id, const Viewer& viewer) {
  ForgetResult result;
  result.error = withWrite([&](PGconn* conn) -> StoreError {
    Result r = exec(conn, "DELETE FROM memories AS m WHERE m.id = $1" + visibleSql("$2"),
                    {std::to_string(id), viewerParam(viewer)});
    if (!r.ok()) return fail(conn, r, "cannot forget memory");
    if (std::string(PQcmdTuples(r.res)) == "0") return memoryNotFound(id);
    return {};
  });
  return result;
}

}  // namespace service::postgres
