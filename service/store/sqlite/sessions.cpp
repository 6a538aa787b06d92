// The SQLite store's sessions of the HTTP interfaces (store.h): the upgrade that adds their
// tables, and the calls on them; also the count of memories and the readiness question.
//
// Sessions are written on a connection of their own, with synchronous = NORMAL: a sign-in is
// kept through a crash of the process, and a power loss may sign it out (the writer's next
// synced commit keeps it too). It waits for the writer thread's lock as any other program
// would; each of its transactions is a few statements on tables of at most a few thousand rows.
#include "service/store/sqlite/sqlite_store.h"

#include <initializer_list>
#include <variant>

namespace service::sqlite {

namespace {

// The sessions' tables. `seq` orders sessions of the same second by when they were opened.
constexpr const char* kCreateSessions =
    "CREATE TABLE IF NOT EXISTS page_sessions ("
    " seq INTEGER PRIMARY KEY,"
    " token_hash TEXT NOT NULL UNIQUE,"
    " member TEXT NOT NULL,"
    " key_hash TEXT NOT NULL,"
    " identity INTEGER NOT NULL,"
    " expires_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS page_sessions_by_member ON page_sessions(member, expires_at);"
    "CREATE INDEX IF NOT EXISTS page_sessions_by_expiry ON page_sessions(expires_at);"
    "CREATE TABLE IF NOT EXISTS mcp_sessions ("
    " seq INTEGER PRIMARY KEY,"
    " id_hash TEXT NOT NULL UNIQUE,"
    " member TEXT NOT NULL,"
    " state TEXT NOT NULL,"
    " used_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS mcp_sessions_by_use ON mcp_sessions(used_at, seq);"
    "CREATE INDEX IF NOT EXISTS mcp_sessions_by_member ON mcp_sessions(member);";

using Value = std::variant<std::string_view, std::int64_t>;

// Prepares `sql` into `statement` and binds `values` to its parameters ?1, ?2, …
int prepare(sqlite3* db, Statement& statement, const char* sql, std::initializer_list<Value> values) {
  // On a failed prepare the loop below binds nothing, and the caller gets the first error met,
  // whether it came from the prepare or from a bind.
  int rc = sqlite3_prepare_v2(db, sql, -1, &statement.stmt, nullptr);
  // SQLite numbers parameters from 1, so the order of `values` has to follow the numbers written
  // in `sql`.
  int index = 1;
  for (const Value& value : values) {
    if (rc != SQLITE_OK) break;
    if (const auto* text = std::get_if<std::string_view>(&value)) {
      // SQLITE_TRANSIENT has SQLite copy the text during the call, so the string behind the view
      // need not outlive the bind. The length is passed because a view need not end in a zero
      // byte.
      rc = sqlite3_bind_text(statement.stmt, index, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
    } else {
      rc = sqlite3_bind_int64(statement.stmt, index, std::get<std::int64_t>(value));
    }
    ++index;
  }
  return rc;
}

// Runs a statement that returns no rows; SQLITE_DONE on success.
int run(sqlite3* db, const char* sql, std::initializer_list<Value> values) {
  Statement statement;
  // A prepare or bind error goes out as it is. It cannot equal SQLITE_DONE, so callers need just
  // one comparison.
  if (const int rc = prepare(db, statement, sql, values); rc != SQLITE_OK) return rc;
  return sqlite3_step(statement.stmt);
}

// Runs `steps` in one transaction that takes the write lock at once; the error of the first
// that fails (the transaction is then rolled back).
StoreError inTransaction(sqlite3* db, const std::string& what, const std::function<StoreError()>& steps) {
  // Taking the lock at BEGIN means the steps cannot fail halfway for want of it. If BEGIN fails,
  // no step runs and there is nothing to roll back.
  if (execute(db, "BEGIN IMMEDIATE") != SQLITE_OK) return lastError(db, what);
  StoreError error = steps();
  if (error.empty() && execute(db, "COMMIT") != SQLITE_OK) error = lastError(db, what);
  // A COMMIT that fails, say because the database is busy, leaves the transaction open, and the
  // next BEGIN on this connection would then fail. The error was taken before this, since ROLLBACK
  // replaces the connection's message.
  if (!error.empty()) execute(db, "ROLLBACK");
  return error;
}

}  // namespace

std::string addSessionTables(sqlite3* db) {
  // Each statement says IF NOT EXISTS, so running this on a database that has the tables changes
  // nothing. No transaction is begun here: whether the tables come all or none is up to the
  // caller.
  if (execute(db, kCreateSessions) != SQLITE_OK) return sqlite3_errmsg(db);
  return {};
}

// Picks the connection and holds its mutex while `write` runs, so session writes on it go one at a
// time and `write` can rely on connection state such as the count of changed rows.
StoreError SqliteStore::withSessionWriter(const std::function<StoreError(sqlite3*)>& write) {
  if (mode_ == OpenMode::readOnly) return {StoreCode::failed, "store is open read-only"};
  if (schemaVersion_ < kSessionsVersion) return {StoreCode::failed, "the database has no sessions yet"};
  // An in-memory store has no file for a second connection to open, so sessions share the writer's
  // connection and its mutex.
  if (inMemory_) {
    MutexLock lock(writerMutex_);
    if (writer_ == nullptr) return storeNotOpen();
    return write(writer_);
  }
  MutexLock lock(sessionMutex_);
  // The null connection alone cannot tell "closed" from "not opened yet". Without this flag a
  // write arriving after close would open a connection that nothing closes again.
  if (sessionClosed_) return storeNotOpen();
  // Opened by the first session write and kept for the later ones. SQLITE_OPEN_CREATE is left out,
  // so a missing database file is an error and no empty one is made.
  if (sessionWriter_ == nullptr) {
    if (auto error = openConnection(SQLITE_OPEN_READWRITE, &sessionWriter_); !error.empty()) {
      // Back to null, so that the next call tries to open it again.
      sessionWriter_ = nullptr;
      return {StoreCode::failed, error};
    }
    setSync(sessionWriter_, SyncSetting::normal);
  }
  return write(sessionWriter_);
}

// Waits on the mutex for a session write still running. If no session was ever written the pointer
// is null, which sqlite3_close accepts as a no-op.
void SqliteStore::closeSessionWriter() {
  MutexLock lock(sessionMutex_);
  sessionClosed_ = true;
  sqlite3_close(sessionWriter_);
  sessionWriter_ = nullptr;
}

MemoryCount SqliteStore::totalMemories() {
  MemoryCount counted;
  counted.error = withReader([&](sqlite3* db) -> StoreError {
    counted.count = queryInteger(db, "SELECT count(*) FROM memories");
    // A count is never negative, so a negative number can only mean that the query failed.
    if (counted.count < 0) return lastError(db, "cannot count memories");
    return {};
  });
  return counted;
}

StoreError SqliteStore::ping() {
  return withReader([](sqlite3* db) -> StoreError {
    // The inner LIMIT 1 keeps this cheap however large the table is: the answer is 0 or 1. An
    // empty table gives 0 and counts as ready.
    if (queryInteger(db, "SELECT count(*) FROM (SELECT 1 FROM memories LIMIT 1)") < 0) {
      return lastError(db, "cannot read the database");
    }
    return {};
  });
}

StoreError SqliteStore::openPageSession(const PageSessionRecord& session, std::int64_t now, std::size_t total,
                                        std::size_t perMember) {
  const char* what = "cannot open a session";
  return withSessionWriter([&](sqlite3* db) {
    return inTransaction(db, what, [&]() -> StoreError {
      // Leaves room for the session about to be inserted. With a bound of 5 the offset is 4: the
      // four that expire last stay, the rest go, and the insert makes five. A bound of 0 gives -1,
      // which SQLite treats as offset 0, so the new session is still stored. LIMIT -1 means no
      // limit; SQLite's grammar wants a LIMIT before OFFSET.
      const auto keep = [](std::size_t bound) { return static_cast<std::int64_t>(bound) - 1; };
      // Past their time; then the member's oldest beyond their bound, then the oldest of all.
      if (run(db, "DELETE FROM page_sessions WHERE expires_at <= ?1", {now}) != SQLITE_DONE ||
          run(db,
              "DELETE FROM page_sessions WHERE seq IN (SELECT seq FROM page_sessions WHERE member = ?1"
              " ORDER BY expires_at DESC, seq DESC LIMIT -1 OFFSET ?2)",
              {session.member, keep(perMember)}) != SQLITE_DONE ||
          run(db,
              "DELETE FROM page_sessions WHERE seq IN (SELECT seq FROM page_sessions"
              " ORDER BY expires_at DESC, seq DESC LIMIT -1 OFFSET ?1)",
              {keep(total)}) != SQLITE_DONE ||
          run(db,
              "INSERT INTO page_sessions (token_hash, member, key_hash, identity, expires_at)"
              " VALUES (?1, ?2, ?3, ?4, ?5)",
              {session.tokenHash, session.member, session.keyHash, std::int64_t{session.identity},
               session.expiresAt}) != SQLITE_DONE) {
        // The chain stops at the first statement that fails, so this message is that statement's.
        // The rollback then brings back the sessions deleted to make room, for instance when the
        // token hash is already taken.
        return lastError(db, what);
      }
      return {};
    });
  });
}

PageSessionLookup SqliteStore::findPageSession(const std::string& tokenHash, std::int64_t now) {
  PageSessionLookup found;
  // A database from before sessions has no such table; it answers "no session" without an error,
  // whereas a write to it fails.
  if (schemaVersion_ < kSessionsVersion) return found;
  found.error = withReader([&](sqlite3* db) -> StoreError {
    Statement select;
    // The strict comparison matches the `<=` of the cleanup in openPageSession: a session whose
    // time is exactly `now` has ended, even while its row remains.
    if (prepare(db, select,
                "SELECT member, key_hash, identity, expires_at FROM page_sessions WHERE token_hash = ?1"
                " AND expires_at > ?2",
                {tokenHash, now}) != SQLITE_OK) {
      return lastError(db, "cannot read the session");
    }
    // One step is enough, as token_hash is unique. No row is not an error: both `session` and
    // `error` stay empty.
    const int rc = sqlite3_step(select.stmt);
    if (rc == SQLITE_ROW) {
      found.session = PageSessionRecord{tokenHash, columnText(select.stmt, 0), columnText(select.stmt, 1),
                                        sqlite3_column_int64(select.stmt, 2) != 0,
                                        sqlite3_column_int64(select.stmt, 3)};
    } else if (rc != SQLITE_DONE) {
      return lastError(db, "cannot read the session");
    }
    return {};
  });
  return found;
}

SessionChange SqliteStore::endPageSessions(bool byKey, const std::string& value) {
  SessionChange change;
  change.error = withSessionWriter([&](sqlite3* db) -> StoreError {
    // By key this may end many sessions, by token at most one. A column name cannot be a bound
    // parameter, hence two statements.
    const char* sql = byKey ? "DELETE FROM page_sessions WHERE key_hash = ?1"
                            : "DELETE FROM page_sessions WHERE token_hash = ?1";
    if (run(db, sql, {value}) != SQLITE_DONE) return lastError(db, "cannot end the session");
    // Read while the connection's mutex is still held, or another write could change the number
    // first. 0 means that nothing matched.
    change.ended = sqlite3_changes(db);
    return {};
  });
  return change;
}

StoreError SqliteStore::openMcpSession(const McpSessionRecord& session, std::int64_t idleBefore,
                                       std::size_t maxSessions) {
  const char* what = "cannot open an MCP session";
  return withSessionWriter([&](sqlite3* db) {
    return inTransaction(db, what, [&]() -> StoreError {
      // A session last used exactly at `idleBefore` is kept, in step with the `>=` in
      // useMcpSession. The bound here is on all members together, and those unused for longest go
      // first.
      if (run(db, "DELETE FROM mcp_sessions WHERE used_at < ?1", {idleBefore}) != SQLITE_DONE ||
          run(db,
              "DELETE FROM mcp_sessions WHERE seq IN (SELECT seq FROM mcp_sessions"
              " ORDER BY used_at DESC, seq DESC LIMIT -1 OFFSET ?1)",
              {static_cast<std::int64_t>(maxSessions) - 1}) != SQLITE_DONE ||
          run(db, "INSERT INTO mcp_sessions (id_hash, member, state, used_at) VALUES (?1, ?2, ?3, ?4)",
              {session.idHash, session.member, session.state, session.usedAt}) != SQLITE_DONE) {
        return lastError(db, what);
      }
      return {};
    });
  });
}

McpSessionLookup SqliteStore::useMcpSession(const std::string& idHash, const std::string& member, std::int64_t now,
                                            std::int64_t idleBefore, std::int64_t noteBefore) {
  McpSessionLookup found;
  if (schemaVersion_ < kSessionsVersion) return found;
  found.error = withReader([&](sqlite3* db) -> StoreError {
    Statement select;
    // The member is part of the match, so another member's session looks the same as an unknown
    // one.
    if (prepare(db, select,
                "SELECT state, used_at FROM mcp_sessions WHERE id_hash = ?1 AND member = ?2 AND used_at >= ?3",
                {idHash, member, idleBefore}) != SQLITE_OK) {
      return lastError(db, "cannot read the MCP session");
    }
    const int rc = sqlite3_step(select.stmt);
    if (rc == SQLITE_ROW) {
      found.session = McpSessionRecord{idHash, member, columnText(select.stmt, 0), sqlite3_column_int64(select.stmt, 1)};
    } else if (rc != SQLITE_DONE) {
      return lastError(db, "cannot read the MCP session");
    }
    return {};
  });
  // With `noteBefore` 940 and `now` 1000, a session noted at 950 returns here without a write,
  // while one noted at 930 is set to 1000. The reader has been given back by now, which matters in
  // memory, where reads and session writes take the same mutex.
  if (!found.session || found.session->usedAt >= noteBefore) return found;
  // In use again: noted once in a while. A failure to note it does not fail the request.
  withSessionWriter([&](sqlite3* db) -> StoreError {
    // Should the session be ended between the read and this update, no row matches and the row
    // does not come back.
    if (run(db, "UPDATE mcp_sessions SET used_at = ?1 WHERE id_hash = ?2", {now, idHash}) != SQLITE_DONE) {
      return lastError(db, "cannot note the MCP session's use");
    }
    return {};
  });
  // Set whether or not the note was stored, so the caller sees this use either way.
  found.session->usedAt = now;
  return found;
}

SessionChange SqliteStore::saveMcpSession(const std::string& idHash, const std::string& state) {
  SessionChange change;
  change.error = withSessionWriter([&](sqlite3* db) -> StoreError {
    // Leaves used_at alone: saving state does not put off the idle limit. An id with no row
    // changes nothing and gives no error.
    if (run(db, "UPDATE mcp_sessions SET state = ?1 WHERE id_hash = ?2", {state, idHash}) != SQLITE_DONE) {
      return lastError(db, "cannot keep the MCP session");
    }
    return {};
  });
  return change;
}

SessionChange SqliteStore::endMcpSession(const std::string& idHash, const std::string& member) {
  SessionChange change;
  change.error = withSessionWriter([&](sqlite3* db) -> StoreError {
    if (run(db, "DELETE FROM mcp_sessions WHERE id_hash = ?1 AND member = ?2", {idHash, member}) != SQLITE_DONE) {
      return lastError(db, "cannot end the MCP session");
    }
    // Stays 0, without an error, when the id is unknown or belongs to another member.
    change.ended = sqlite3_changes(db);
    return {};
  });
  return change;
}

}  // namespace service::sqlite
