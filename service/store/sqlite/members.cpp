// The SQLite store's members and authors: the upgrade that adds them, and the calls on the
// members table. Member writes are rare (the command line's `members` subcommands), so they
// run on a connection of their own, which waits for the writer thread's lock like any other
// program would.
#include "service/core/clock.h"
#include "service/store/sqlite/sqlite_store.h"

namespace service::sqlite {

namespace {

constexpr const char* kCreateMembers =
    "CREATE TABLE IF NOT EXISTS members ("
    " name TEXT PRIMARY KEY,"
    " key_hash TEXT NOT NULL UNIQUE,"
    " added_at TEXT NOT NULL)";

bool hasAuthorColumn(sqlite3* db) {
  return queryInteger(db, "SELECT count(*) FROM pragma_table_info('memories') WHERE name = 'author'") == 1;
}

}  // namespace

// Runs `write` on a read-write connection: the writer's own for a store in memory (it has no
// other), else a new one that lives for this call.
MemberChange SqliteStore::withWriter(const std::function<MemberChange(sqlite3*)>& write) {
  if (mode_ == OpenMode::readOnly) return {false, {StoreCode::failed, "store is open read-only"}};
  if (inMemory_) {
    MutexLock lock(writerMutex_);
    if (writer_ == nullptr) return {false, storeNotOpen()};
    return write(writer_);
  }
  sqlite3* db = nullptr;
  if (auto error = openConnection(SQLITE_OPEN_READWRITE, &db); !error.empty()) {
    return {false, {StoreCode::failed, error}};
  }
  if (settings_.sync == SyncSetting::full) setSync(db, SyncSetting::full);
  MemberChange result = write(db);
  sqlite3_close(db);
  return result;
}

std::string addMembersAndAuthors(sqlite3* db) {
  if (!hasAuthorColumn(db) &&
      execute(db, "ALTER TABLE memories ADD COLUMN author TEXT NOT NULL DEFAULT 'owner'") != SQLITE_OK) {
    return sqlite3_errmsg(db);
  }
  if (execute(db, kCreateMembers) != SQLITE_OK ||
      execute(db, "CREATE INDEX IF NOT EXISTS memories_by_author ON memories(author, id)") != SQLITE_OK) {
    return sqlite3_errmsg(db);
  }
  return {};
}

std::string addScopes(sqlite3* db) {
  const auto has = [&](const char* table, const char* column) {
    const std::string sql =
        std::string("SELECT count(*) FROM pragma_table_info('") + table + "') WHERE name = '" + column + "'";
    return queryInteger(db, sql.c_str()) == 1;
  };
  if (!has("memories", "scope") &&
      execute(db, "ALTER TABLE memories ADD COLUMN scope TEXT NOT NULL DEFAULT 'shared'"
                  " CHECK (scope IN ('shared', 'private'))") != SQLITE_OK) {
    return sqlite3_errmsg(db);
  }
  if (!has("members", "default_scope") &&
      execute(db, "ALTER TABLE members ADD COLUMN default_scope TEXT NOT NULL DEFAULT 'private'"
                  " CHECK (default_scope IN ('shared', 'private'))") != SQLITE_OK) {
    return sqlite3_errmsg(db);
  }
  // The private memories by author: whether a search must leave some out (hidesAny) is one probe.
  if (execute(db, "CREATE INDEX IF NOT EXISTS memories_private ON memories(author, id) WHERE scope = 'private'") !=
      SQLITE_OK) {
    return sqlite3_errmsg(db);
  }
  return {};
}

MemberChange SqliteStore::setMemberScope(const std::string& name, MemoryScope scope) {
  return withWriter([&](sqlite3* db) -> MemberChange {
    Statement update;
    const std::string scopeText(scopeName(scope));
    if (sqlite3_prepare_v2(db, "UPDATE members SET default_scope = ?2 WHERE name = ?1", -1, &update.stmt, nullptr) !=
            SQLITE_OK ||
        bindText(update.stmt, 1, name) != SQLITE_OK || bindText(update.stmt, 2, scopeText) != SQLITE_OK ||
        sqlite3_step(update.stmt) != SQLITE_DONE) {
      return {false, lastError(db, "cannot set the member's scope")};
    }
    return {sqlite3_changes(db) > 0, {}};
  });
}

MemberChange SqliteStore::addMember(const std::string& name, const std::string& keyHash) {
  return withWriter([&](sqlite3* db) -> MemberChange {
    Statement insert;
    const std::string addedAt = currentTimestamp();
    if (sqlite3_prepare_v2(db,
                           "INSERT INTO members (name, key_hash, added_at) VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING",
                           -1, &insert.stmt, nullptr) != SQLITE_OK ||
        bindText(insert.stmt, 1, name) != SQLITE_OK || bindText(insert.stmt, 2, keyHash) != SQLITE_OK ||
        bindText(insert.stmt, 3, addedAt) != SQLITE_OK || sqlite3_step(insert.stmt) != SQLITE_DONE) {
      return {false, lastError(db, "cannot add member")};
    }
    return {sqlite3_changes(db) > 0, {}};
  });
}

MemberChange SqliteStore::removeMember(const std::string& name) {
  return withWriter([&](sqlite3* db) -> MemberChange {
    // The member and their sessions go together.
    if (execute(db, "BEGIN IMMEDIATE") != SQLITE_OK) return {false, lastError(db, "cannot remove member")};
    const auto removeFrom = [&](const char* sql) {
      Statement remove;
      return sqlite3_prepare_v2(db, sql, -1, &remove.stmt, nullptr) == SQLITE_OK &&
             bindText(remove.stmt, 1, name) == SQLITE_OK && sqlite3_step(remove.stmt) == SQLITE_DONE;
    };
    bool ok = removeFrom("DELETE FROM members WHERE name = ?1");
    const bool removed = ok && sqlite3_changes(db) > 0;
    if (ok && schemaVersion_ >= kSessionsVersion) {
      ok = removeFrom("DELETE FROM page_sessions WHERE member = ?1") &&
           removeFrom("DELETE FROM mcp_sessions WHERE member = ?1");
    }
    if (!ok || execute(db, "COMMIT") != SQLITE_OK) {
      MemberChange failed{false, lastError(db, "cannot remove member")};
      execute(db, "ROLLBACK");
      return failed;
    }
    return {removed, {}};
  });
}

MemberList SqliteStore::listMembers() {
  MemberList result;
  result.error = withReader([&](sqlite3* db) -> StoreError {
    Statement select;
    const std::string sql = std::string("SELECT name, added_at, ") + defaultScopeColumn() +
                            " FROM members ORDER BY name";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &select.stmt, nullptr) != SQLITE_OK) {
      return lastError(db, "cannot list members");
    }
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(select.stmt)) == SQLITE_ROW) {
      result.members.push_back({columnText(select.stmt, 0), columnText(select.stmt, 1),
                                parseScope(columnText(select.stmt, 2)).value_or(MemoryScope::private_)});
    }
    if (rc != SQLITE_DONE) return lastError(db, "cannot list members");
    return {};
  });
  return result;
}

MemberLookup SqliteStore::findMember(const std::string& keyHash) {
  return memberWhere(std::string("SELECT name, ") + defaultScopeColumn() + " FROM members WHERE key_hash = ?1", keyHash,
                     "cannot check the key");
}

MemberLookup SqliteStore::findMemberNamed(const std::string& name) {
  return memberWhere(std::string("SELECT name, ") + defaultScopeColumn() + " FROM members WHERE name = ?1", name,
                     "cannot check the member");
}

const char* SqliteStore::defaultScopeColumn() const {
  return schemaVersion_ >= kScopeVersion ? "default_scope" : "'private'";
}

MemberLookup SqliteStore::memberWhere(const std::string& sql, const std::string& value, const char* failure) {
  MemberLookup result;
  result.error = withReader([&](sqlite3* db) -> StoreError {
    Statement select;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &select.stmt, nullptr) != SQLITE_OK ||
        bindText(select.stmt, 1, value) != SQLITE_OK) {
      return lastError(db, failure);
    }
    const int rc = sqlite3_step(select.stmt);
    if (rc == SQLITE_ROW) {
      result.name = columnText(select.stmt, 0);
      result.defaultScope = parseScope(columnText(select.stmt, 1)).value_or(MemoryScope::private_);
    } else if (rc != SQLITE_DONE) {
      return lastError(db, failure);
    }
    return {};
  });
  return result;
}

}  // namespace service::sqlite
