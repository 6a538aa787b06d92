// The database file, its connections, and the schema with its upgrades.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "service/store/sqlite/sqlite_store.h"

namespace service::sqlite {

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS memories ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " server TEXT NOT NULL,"
    " type TEXT NOT NULL,"
    " content TEXT NOT NULL,"
    " tags TEXT NOT NULL,"
    " project TEXT,"
    " confidence REAL NOT NULL,"
    " stored_at TEXT NOT NULL,"
    " identity INTEGER);"
    "CREATE INDEX IF NOT EXISTS memories_by_project ON memories(project, id);";

constexpr const char* kCreateIdentityIndex = "CREATE INDEX IF NOT EXISTS memories_by_identity ON memories(identity);";

// The index's fields of a row `r` of memories (new, old, or the table itself): the heading is the
// first line when more follows it and it is at most 160 characters long (as tolv-seed writes a
// section: its heading line, an empty line, the text under it), the body the rest; the project
// is the whole name. The marks tell the tokenizer which field it reads.
//
// The heading column's value holds the whole memory (support.h: kImpactMark), so that the
// tokenizer can weigh each word over all fields for its impact band; it yields the heading
// line's tokens and the band twins.
std::string fieldsOf(const std::string& r) {
  const std::string newline = "instr(" + r + ".content, char(10))";
  const std::string hasHeading = newline + " BETWEEN 2 AND 161";
  return "char(3) || CASE WHEN " + hasHeading + " THEN 'h' ELSE 'n' END || " + r + ".tags || char(4) || " + r +
         ".content, CASE WHEN " + hasHeading + " THEN substr(" + r + ".content, " + newline + " + 1) ELSE " + r +
         ".content END, " + r + ".tags, char(2) || " + r + ".project";
}

// The full-text index of version 3 and the triggers that keep it in the row's transaction. The
// index holds no copy of the text (content=''): a row leaves it by its old values. From
// kLifecycleVersion on (`lifecycle`) the index holds live memories only: a memory leaves it when
// it is retired and comes back when it is restored.
std::string fieldIndexSql(bool lifecycle) {
  const std::string table =
      "CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts USING fts5(heading, body, tags, project, content='',"
      " tokenize='tolv');";
  if (!lifecycle) {
    return table +
           "CREATE TRIGGER IF NOT EXISTS memories_fts_insert AFTER INSERT ON memories BEGIN"
           " INSERT INTO memories_fts(rowid, heading, body, tags, project) VALUES (new.id, " +
           fieldsOf("new") +
           "); END;"
           "CREATE TRIGGER IF NOT EXISTS memories_fts_delete AFTER DELETE ON memories BEGIN"
           " INSERT INTO memories_fts(memories_fts, rowid, heading, body, tags, project) VALUES ('delete', old.id, " +
           fieldsOf("old") +
           "); END;"
           "CREATE TRIGGER IF NOT EXISTS memories_fts_update AFTER UPDATE OF content, tags, project ON memories BEGIN"
           " INSERT INTO memories_fts(memories_fts, rowid, heading, body, tags, project) VALUES ('delete', old.id, " +
           fieldsOf("old") +
           ");"
           " INSERT INTO memories_fts(rowid, heading, body, tags, project) VALUES (new.id, " +
           fieldsOf("new") + "); END;";
  }
  return table +
         "CREATE TRIGGER IF NOT EXISTS memories_fts_insert AFTER INSERT ON memories WHEN new.retired_at IS NULL BEGIN"
         " INSERT INTO memories_fts(rowid, heading, body, tags, project) VALUES (new.id, " +
         fieldsOf("new") +
         "); END;"
         "CREATE TRIGGER IF NOT EXISTS memories_fts_delete AFTER DELETE ON memories WHEN old.retired_at IS NULL BEGIN"
         " INSERT INTO memories_fts(memories_fts, rowid, heading, body, tags, project) VALUES ('delete', old.id, " +
         fieldsOf("old") +
         "); END;"
         "CREATE TRIGGER IF NOT EXISTS memories_fts_update"
         " AFTER UPDATE OF content, tags, project, retired_at ON memories BEGIN"
         " INSERT INTO memories_fts(memories_fts, rowid, heading, body, tags, project) SELECT 'delete', old.id, " +
         fieldsOf("old") +
         " WHERE old.retired_at IS NULL;"
         " INSERT INTO memories_fts(rowid, heading, body, tags, project) SELECT new.id, " +
         fieldsOf("new") + " WHERE new.retired_at IS NULL; END;";
}

constexpr const char* kDropIndexTriggers =
    "DROP TRIGGER IF EXISTS memories_fts_insert; DROP TRIGGER IF EXISTS memories_fts_delete;"
    " DROP TRIGGER IF EXISTS memories_fts_update;";

// Sets up the full-text index inside the caller's transaction. A database of an older version
// loses its old index (version 2: one field over the content; 3 to 5: the heading's twins
// instead of the impact bands) and its triggers, and every row is indexed anew; so does a table
// that had no index. The steps of the index: version 3 (setUpFieldIndex) and the impact bands'
// version (setUpImpactBands) both come to this one rebuild, with the triggers of the newest.
// A database of the lifecycle's version keeps its triggers of that version (addLifecycle makes
// them for the others) and indexes its live memories only.
std::string rebuildIndex(sqlite3* db, std::int64_t version, bool hadTable, bool outdated, const std::string& what) {
  const bool hadIndex = queryInteger(db, "SELECT count(*) FROM sqlite_master WHERE name = 'memories_fts'") == 1;
  const bool rebuild = hadTable && (outdated || !hadIndex);
  const bool lifecycle = hadTable && version >= kLifecycleVersion;
  if (rebuild && (execute(db, kDropIndexTriggers) != SQLITE_OK ||
                  execute(db, "DROP TABLE IF EXISTS memories_fts;") != SQLITE_OK)) {
    return lastMessage(db, what);
  }
  if (execute(db, fieldIndexSql(lifecycle).c_str()) != SQLITE_OK) return lastMessage(db, what);
  if (rebuild) {
    const std::string fill = "INSERT INTO memories_fts(rowid, heading, body, tags, project) SELECT m.id, " +
                             fieldsOf("m") + " FROM memories AS m" + (lifecycle ? " WHERE m.retired_at IS NULL" : "");
    if (execute(db, fill.c_str()) != SQLITE_OK) return lastMessage(db, what);
  }
  return {};
}

std::string setUpFieldIndex(sqlite3* db, std::int64_t version, bool hadTable, const std::string& what) {
  return rebuildIndex(db, version, hadTable, version < kFieldsVersion, what);
}

// The impact bands' version: a database of version 3 to 5 is indexed anew (the index is rebuilt
// once: setUpFieldIndex has already rebuilt one older than 3).
std::string setUpImpactBands(sqlite3* db, std::int64_t version, bool hadTable, const std::string& what) {
  if (version < kFieldsVersion || version >= kBandsVersion) return {};
  return rebuildIndex(db, version, hadTable, true, what);
}

// Fills the identity column of rows that have none: every row of a database from before the
// column existed, and rows another program wrote without it.
std::string fillIdentities(sqlite3* db) {
  Statement select;
  Statement update;
  if (sqlite3_prepare_v2(db, "SELECT id, server, project, content FROM memories WHERE identity IS NULL", -1,
                         &select.stmt, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "UPDATE memories SET identity = ?1 WHERE id = ?2", -1, &update.stmt, nullptr) !=
          SQLITE_OK) {
    return lastMessage(db, "cannot upgrade database");
  }
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(select.stmt)) == SQLITE_ROW) {
    std::optional<std::string> project;
    if (sqlite3_column_type(select.stmt, 2) != SQLITE_NULL) project = columnText(select.stmt, 2);
    const std::int64_t identity = identityOf(columnText(select.stmt, 1), project, columnText(select.stmt, 3));
    sqlite3_bind_int64(update.stmt, 1, identity);
    sqlite3_bind_int64(update.stmt, 2, sqlite3_column_int64(select.stmt, 0));
    const int stepped = sqlite3_step(update.stmt);
    sqlite3_reset(update.stmt);
    if (stepped != SQLITE_DONE) return lastMessage(db, "cannot upgrade database");
  }
  if (rc != SQLITE_DONE) return lastMessage(db, "cannot upgrade database");
  return {};
}

bool hasColumn(sqlite3* db, const char* table, const char* column) {
  Statement info;
  const std::string sql = std::string("SELECT 1 FROM pragma_table_info('") + table + "') WHERE name = '" + column + "'";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &info.stmt, nullptr) != SQLITE_OK) return false;
  return sqlite3_step(info.stmt) == SQLITE_ROW;
}

}  // namespace

// Version 5: each memory's updated time (its stored time until it changes) and the time it was
// retired (NULL: live); the texts changed memories held before (memory_revisions); the mirrored
// files, each known by server, kind, project and path with the digest of what it held when last
// mirrored (mirrored_files), and which file holds each memory at which place (mirrored_sections:
// its heading and its place among the file's sections of that heading). A forgotten memory
// takes its revisions and its place with it. The full-text index holds live memories only.
std::string addLifecycle(sqlite3* db) {
  if (!hasColumn(db, "memories", "updated_at") &&
      execute(db, "ALTER TABLE memories ADD COLUMN updated_at TEXT") != SQLITE_OK) {
    return sqlite3_errmsg(db);
  }
  if (!hasColumn(db, "memories", "retired_at") &&
      execute(db, "ALTER TABLE memories ADD COLUMN retired_at TEXT") != SQLITE_OK) {
    return sqlite3_errmsg(db);
  }
  const std::string steps =
      std::string(
          "UPDATE memories SET updated_at = stored_at WHERE updated_at IS NULL;"
          "CREATE TABLE IF NOT EXISTS memory_revisions ("
          " id INTEGER PRIMARY KEY AUTOINCREMENT,"
          " memory_id INTEGER NOT NULL,"
          " type TEXT NOT NULL,"
          " content TEXT NOT NULL,"
          " tags TEXT NOT NULL,"
          " project TEXT,"
          " confidence REAL NOT NULL,"
          " updated_at TEXT NOT NULL,"
          " replaced_at TEXT NOT NULL);"
          "CREATE INDEX IF NOT EXISTS memory_revisions_by_memory ON memory_revisions(memory_id, id);"
          "CREATE TABLE IF NOT EXISTS mirrored_files ("
          " id INTEGER PRIMARY KEY AUTOINCREMENT,"
          " server TEXT NOT NULL,"
          " kind TEXT NOT NULL,"
          " project TEXT NOT NULL,"
          " path TEXT NOT NULL,"
          " digest TEXT NOT NULL,"
          " mirrored_at TEXT NOT NULL,"
          " UNIQUE (server, kind, project, path));"
          "CREATE TABLE IF NOT EXISTS mirrored_sections ("
          " memory_id INTEGER PRIMARY KEY,"
          " file_id INTEGER NOT NULL,"
          " heading TEXT NOT NULL,"
          " ordinal INTEGER NOT NULL);"
          "CREATE INDEX IF NOT EXISTS mirrored_sections_by_file ON mirrored_sections(file_id);"
          "CREATE TRIGGER IF NOT EXISTS memories_forget_history AFTER DELETE ON memories BEGIN"
          " DELETE FROM memory_revisions WHERE memory_id = old.id;"
          " DELETE FROM mirrored_sections WHERE memory_id = old.id; END;") +
      kDropIndexTriggers + fieldIndexSql(true);
  if (execute(db, steps.c_str()) != SQLITE_OK) return sqlite3_errmsg(db);
  return {};
}

// Version 7: an index of updated times, for listings in that order, and the groups of memories
// a clean-up kept as they are (tidy_keeps, each with its memories at the updated time they had:
// a group is kept until one of them changes). A forgotten memory leaves the groups it was in.
std::string addTidyKeeps(sqlite3* db) {
  constexpr const char* kSteps =
      "CREATE INDEX IF NOT EXISTS memories_by_updated ON memories(updated_at, id);"
      "CREATE TABLE IF NOT EXISTS tidy_keeps ("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " kept_by TEXT NOT NULL,"
      " kept_at TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS tidy_kept_memories ("
      " keep_id INTEGER NOT NULL,"
      " memory_id INTEGER NOT NULL,"
      " updated_at TEXT NOT NULL,"
      " PRIMARY KEY (keep_id, memory_id));"
      "CREATE INDEX IF NOT EXISTS tidy_kept_by_memory ON tidy_kept_memories(memory_id);"
      "CREATE TRIGGER IF NOT EXISTS memories_forget_kept AFTER DELETE ON memories BEGIN"
      " DELETE FROM tidy_kept_memories WHERE memory_id = old.id; END;";
  if (execute(db, kSteps) != SQLITE_OK) return sqlite3_errmsg(db);
  return {};
}

std::string SqliteStore::openConnection(int flags, sqlite3** out) const {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path_.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    std::string error = lastMessage(db, "cannot open database " + path_);
    sqlite3_close(db);
    return error;
  }
  sqlite3_busy_timeout(db, settings_.busyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);
  execute(db, mapSizeSql_.c_str());
  execute(db, "PRAGMA temp_store = MEMORY");
  if (auto error = registerTokenizer(db); !error.empty()) {
    sqlite3_close(db);
    return error;
  }
  if (auto error = registerRankFunction(db); !error.empty()) {
    sqlite3_close(db);
    return error;
  }
  *out = db;
  return {};
}

std::string setSync(sqlite3* db, SyncSetting sync) {
  const char* sql = sync == SyncSetting::full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL";
  if (execute(db, sql) != SQLITE_OK) return lastMessage(db, "cannot set the sync level");
  return {};
}

std::string setUpSchema(sqlite3* db, const std::string& path) {
  const std::string what = "cannot set up database " + path;
  if (execute(db, "BEGIN IMMEDIATE") != SQLITE_OK) return lastMessage(db, what);
  const auto fail = [&](const std::string& error) {
    execute(db, "ROLLBACK");
    return error;
  };
  const std::int64_t version = queryInteger(db, "PRAGMA user_version");
  if (version > kSchemaVersion) {
    return fail(what + ": it was written by a newer version of tolv-memory-service (schema " + std::to_string(version) +
                ")");
  }
  const bool hadTable =
      queryInteger(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'memories'") == 1;
  if (execute(db, kCreateTable) != SQLITE_OK) return fail(lastMessage(db, what));
  if (hadTable && !hasColumn(db, "memories", "identity") &&
      execute(db, "ALTER TABLE memories ADD COLUMN identity INTEGER") != SQLITE_OK) {
    return fail(lastMessage(db, what));
  }
  if (execute(db, kCreateIdentityIndex) != SQLITE_OK) return fail(lastMessage(db, what));
  if (auto error = setUpFieldIndex(db, version, hadTable, what); !error.empty()) return fail(error);
  if (auto error = setUpImpactBands(db, version, hadTable, what); !error.empty()) return fail(error);
  if (auto error = fillIdentities(db); !error.empty()) return fail(error);
  if (version < kMembersVersion) {
    if (auto error = addMembersAndAuthors(db); !error.empty()) return fail(what + ": " + error);
  }
  if (version < kLifecycleVersion) {
    if (auto error = addLifecycle(db); !error.empty()) return fail(what + ": " + error);
  }
  if (version < kSessionsVersion) {
    if (auto error = addSessionTables(db); !error.empty()) return fail(what + ": " + error);
  }
  if (version < kVectorsVersion) {
    if (auto error = addVectorTable(db); !error.empty()) return fail(what + ": " + error);
  }
  if (version < kTidyVersion) {
    if (auto error = addTidyKeeps(db); !error.empty()) return fail(what + ": " + error);
  }
  if (version < kScopeVersion) {
    if (auto error = addScopes(db); !error.empty()) return fail(what + ": " + error);
  }
  if (version != kSchemaVersion &&
      execute(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str()) != SQLITE_OK) {
    return fail(lastMessage(db, what));
  }
  if (execute(db, "COMMIT") != SQLITE_OK) return fail(lastMessage(db, what));
  return {};
}

std::string prepareWriterStatements(sqlite3* db, WriterStatements& s) {
  const struct {
    sqlite3_stmt** stmt;
    const char* sql;
  } kStatements[] = {
      {&s.insert,
       "INSERT INTO memories (server, type, content, tags, project, confidence, stored_at, identity, author,"
       " updated_at, scope) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?7, ?10)"},
      // Only a live memory holds its text: a retired one with the same text is history. A
      // private memory is its author's alone: another's private copy is not it.
      {&s.find,
       "SELECT id, tags FROM memories WHERE identity = ?1 AND server = ?2 AND project IS ?3 AND content = ?4"
       " AND retired_at IS NULL AND scope = ?5 AND (?5 = 'shared' OR author = ?6) ORDER BY id LIMIT 1"},
      {&s.updateTags, "UPDATE memories SET tags = ?1 WHERE id = ?2"},
      {&s.remove, "DELETE FROM memories WHERE id = ?1"},
      {&s.select, "SELECT id, server, type, content, tags, project, confidence, stored_at, author, updated_at,"
                  " retired_at, scope FROM memories WHERE id = ?1"},
      {&s.update,
       "UPDATE memories SET server = ?1, type = ?2, content = ?3, tags = ?4, project = ?5, confidence = ?6,"
       " identity = ?7, updated_at = ?9, scope = ?10 WHERE id = ?8"},
      {&s.revise,
       "INSERT INTO memory_revisions (memory_id, type, content, tags, project, confidence, updated_at, replaced_at)"
       " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"},
      {&s.storeVector,
       "INSERT OR REPLACE INTO memory_vectors (model, memory_id, vector) SELECT ?1, ?2, ?3"
       " WHERE EXISTS (SELECT 1 FROM memories WHERE id = ?2 AND identity = ?4)"},
  };
  for (const auto& entry : kStatements) {
    if (sqlite3_prepare_v3(db, entry.sql, -1, SQLITE_PREPARE_PERSISTENT, entry.stmt, nullptr) != SQLITE_OK) {
      return lastMessage(db, "cannot prepare statements");
    }
  }
  return {};
}

}  // namespace service::sqlite
