// The SQLite store's side of a mirror (mirror_run.h): the statements runMirror asks for, on the
// writer's connection inside the batch's transaction. Only the writer writes, so a file needs no
// lock of its own: the mirrors of one file run one after the other, and the second finds the
// digest the first stored.
#include <algorithm>
#include <map>
#include <set>

#include "service/store/mirror_run.h"
#include "service/store/sqlite/sqlite_store.h"

namespace service::sqlite {

namespace {

constexpr const char* kHeldColumns =
    "m.id, m.server, m.type, m.content, m.tags, m.project, m.confidence, m.stored_at, m.author, m.updated_at,"
    " m.retired_at, m.scope";

// Binds a file's server, kind, project and path as ?1 to ?4.
int bindIdentity(sqlite3_stmt* stmt, const MirrorFile& file) {
  int rc = bindText(stmt, 1, file.server);
  if (rc == SQLITE_OK) rc = bindText(stmt, 2, file.kind);
  if (rc == SQLITE_OK) rc = bindText(stmt, 3, file.project);
  if (rc == SQLITE_OK) rc = bindText(stmt, 4, file.path);
  return rc;
}

class SqliteMirror final : public MirrorTransaction {
 public:
  SqliteMirror(sqlite3* db, WriterStatements& statements) : db_(db), kept_(statements) {}
  ~SqliteMirror() override {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  }

  StoreError lockFile(const MirrorFile& file, std::int64_t& fileId, std::string& digest) override {
    sqlite3_stmt* stmt = nullptr;
    if (auto error = prepared("SELECT id, digest FROM mirrored_files WHERE server = ?1 AND kind = ?2 AND project = ?3 "
                              "AND path = ?4",
                              stmt);
        !error.empty()) {
      return error;
    }
    ResetAfter reset{stmt};
    int rc = bindIdentity(stmt, file);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    fileId = 0;
    digest.clear();
    if (rc == SQLITE_ROW) {
      fileId = sqlite3_column_int64(stmt, 0);
      digest = columnText(stmt, 1);
      return {};
    }
    if (rc != SQLITE_DONE) return failure();
    return {};
  }

  StoreError saveFile(const MirrorFile& file, const std::string& digest, const std::string& now,
                      std::int64_t& fileId) override {
    sqlite3_stmt* stmt = nullptr;
    if (fileId == 0) {
      if (auto error = prepared("INSERT INTO mirrored_files (server, kind, project, path, digest, mirrored_at)"
                                " VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                stmt);
          !error.empty()) {
        return error;
      }
      ResetAfter reset{stmt};
      int rc = bindIdentity(stmt, file);
      if (rc == SQLITE_OK) rc = bindText(stmt, 5, digest);
      if (rc == SQLITE_OK) rc = bindText(stmt, 6, now);
      if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
      if (rc != SQLITE_DONE) return failure();
      fileId = sqlite3_last_insert_rowid(db_);
      return {};
    }
    if (auto error = prepared("UPDATE mirrored_files SET digest = ?1, mirrored_at = ?2 WHERE id = ?3", stmt);
        !error.empty()) {
      return error;
    }
    ResetAfter reset{stmt};
    int rc = bindText(stmt, 1, digest);
    if (rc == SQLITE_OK) rc = bindText(stmt, 2, now);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 3, fileId);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    return rc == SQLITE_DONE ? StoreError{} : failure();
  }

  StoreError heldBy(std::int64_t fileId, const Viewer& viewer, std::vector<MirrorHeld>& out) override {
    sqlite3_stmt* stmt = nullptr;
    if (auto error = prepared(std::string("SELECT ") + kHeldColumns +
                                  ", s.heading, s.ordinal FROM mirrored_sections AS s JOIN memories AS m"
                                  " ON m.id = s.memory_id WHERE s.file_id = ?1" +
                                  visibleSql(viewer, kSchemaVersion) + " ORDER BY m.id",
                              stmt);
        !error.empty()) {
      return error;
    }
    ResetAfter reset{stmt};
    if (sqlite3_bind_int64(stmt, 1, fileId) != SQLITE_OK || bindViewer(stmt, viewer) != SQLITE_OK) return failure();
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      MirrorHeld held = heldOf(stmt);
      held.heading = columnText(stmt, 12);
      held.ordinal = sqlite3_column_int(stmt, 13);
      out.push_back(std::move(held));
    }
    return rc == SQLITE_DONE ? StoreError{} : failure();
  }

  StoreError findLive(const Memory& probe, std::optional<MirrorFound>& out) override {
    out.reset();
    std::int64_t id = 0;
    std::string tags;
    if (const int rc = findLiveMemory(kept_, probe, id, tags); rc != SQLITE_ROW) {
      return rc == SQLITE_DONE ? StoreError{} : failure();
    }
    out = MirrorFound{id, tagsFromJson(tags), 0};
    sqlite3_stmt* stmt = nullptr;
    if (auto error = prepared("SELECT file_id FROM mirrored_sections WHERE memory_id = ?1", stmt); !error.empty()) {
      return error;
    }
    ResetAfter reset{stmt};
    int rc = sqlite3_bind_int64(stmt, 1, out->id);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      out->fileId = sqlite3_column_int64(stmt, 0);
    } else if (rc != SQLITE_DONE) {
      return failure();
    }
    return {};
  }

  StoreError unheld(const std::string& server, const std::string& project, const std::vector<std::string>& tags,
                    bool exact, const Viewer& viewer, std::vector<MirrorHeld>& out) override {
    // The tags of the project's memories that no file holds are read once a mirror: a mirror of
    // many files of one project asks for them once each (for each author who mirrors).
    const std::string author = viewer.author.value_or("");
    const std::string key = std::to_string(server.size()) + ":" + server + std::to_string(author.size()) + ":" +
                            author + project;
    auto cached = unheld_.find(key);
    if (cached == unheld_.end()) {
      sqlite3_stmt* stmt = nullptr;
      if (auto error =
              prepared("SELECT m.id, m.tags FROM memories AS m WHERE m.project = ?2 AND m.server = ?1 AND m.retired_at "
                       "IS NULL"
                       " AND NOT EXISTS (SELECT 1 FROM mirrored_sections AS s WHERE s.memory_id = m.id)" +
                           visibleSql(viewer, kSchemaVersion) + " ORDER BY m.id",
                       stmt);
          !error.empty()) {
        return error;
      }
      ResetAfter reset{stmt};
      int rc = bindText(stmt, 1, server);
      if (rc == SQLITE_OK) rc = bindText(stmt, 2, project);
      if (rc == SQLITE_OK) rc = bindViewer(stmt, viewer);
      if (rc != SQLITE_OK) return failure();
      std::vector<std::pair<std::int64_t, std::vector<std::string>>> rows;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        rows.emplace_back(sqlite3_column_int64(stmt, 0), tagsFromJson(columnText(stmt, 1)));
      }
      if (rc != SQLITE_DONE) return failure();
      cached = unheld_.emplace(key, std::move(rows)).first;
    }
    const std::set<std::string> wanted(tags.begin(), tags.end());
    for (const auto& [id, held] : cached->second) {
      if (gone_.count(id) > 0) continue;
      const std::set<std::string> has(held.begin(), held.end());
      const bool all = std::includes(has.begin(), has.end(), wanted.begin(), wanted.end());
      if (!all || (exact && has != wanted)) continue;
      if (auto error = readHeld(id, out); !error.empty()) return error;
    }
    return {};
  }

  StoreError insert(const Memory& memory, const std::string& now, std::int64_t& id) override {
    const InsertResult r = insertRow(db_, kept_, memory, now);
    id = r.id;
    return r.error;
  }

  StoreError replace(const MirrorHeld& held, const Memory& memory, const std::string& now) override {
    if (memory.content != held.memory.content) {
      StoredMemory before;
      before.id = held.id;
      before.memory = held.memory;
      before.updatedAt = held.updatedAt;
      if (auto error = keepRevision(db_, kept_, before, now); !error.empty()) return error;
    }
    sqlite3_stmt* stmt = nullptr;
    if (auto error = prepared("UPDATE memories SET type = ?1, content = ?2, tags = ?3, confidence = ?4, identity = ?5, "
                              "updated_at = ?6"
                              " WHERE id = ?7",
                              stmt);
        !error.empty()) {
      return error;
    }
    ResetAfter reset{stmt};
    const std::string tags = tagsToJson(memory.tags);
    int rc = bindText(stmt, 1, memory.type);
    if (rc == SQLITE_OK) rc = bindText(stmt, 2, memory.content);
    if (rc == SQLITE_OK) rc = bindText(stmt, 3, tags);
    if (rc == SQLITE_OK) rc = sqlite3_bind_double(stmt, 4, memory.confidence);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 5, identityOf(keptScope(held, memory)));
    if (rc == SQLITE_OK) rc = bindText(stmt, 6, now);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 7, held.id);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    return rc == SQLITE_DONE ? StoreError{} : failure();
  }

  StoreError setTags(std::int64_t id, const std::vector<std::string>& tags) override {
    sqlite3_stmt* update = kept_.updateTags;
    ResetAfter reset{update};
    const std::string text = tagsToJson(tags);
    int rc = bindText(update, 1, text);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(update, 2, id);
    if (rc == SQLITE_OK) rc = sqlite3_step(update);
    return rc == SQLITE_DONE ? StoreError{} : failure();
  }

  StoreError retire(std::int64_t id, const std::string& now) override {
    gone_.insert(id);
    return run("UPDATE memories SET retired_at = ?1 WHERE id = ?2 AND retired_at IS NULL", now, id);
  }

  StoreError restore(std::int64_t id, const std::string& now) override {
    return run("UPDATE memories SET retired_at = NULL, updated_at = ?1 WHERE id = ?2", now, id);
  }

  StoreError hold(std::int64_t id, std::int64_t fileId, const std::string& heading, int ordinal) override {
    gone_.insert(id);
    sqlite3_stmt* stmt = nullptr;
    if (auto error =
            prepared("INSERT INTO mirrored_sections (memory_id, file_id, heading, ordinal) VALUES (?1, ?2, ?3, ?4)"
                     " ON CONFLICT (memory_id) DO UPDATE SET file_id = excluded.file_id, heading = excluded.heading,"
                     " ordinal = excluded.ordinal",
                     stmt);
        !error.empty()) {
      return error;
    }
    ResetAfter reset{stmt};
    int rc = sqlite3_bind_int64(stmt, 1, id);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 2, fileId);
    if (rc == SQLITE_OK) rc = bindText(stmt, 3, heading);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int(stmt, 4, ordinal);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    return rc == SQLITE_DONE ? StoreError{} : failure();
  }

 private:
  StoreError failure() { return lastError(db_, "cannot mirror"); }

  // A statement prepared at its first use in this mirror.
  StoreError prepared(const std::string& sql, sqlite3_stmt*& out) {
    auto& stmt = statements_[sql];
    if (stmt == nullptr && sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return failure();
    out = stmt;
    return {};
  }

  StoreError run(const char* sql, const std::string& now, std::int64_t id) {
    sqlite3_stmt* stmt = nullptr;
    if (auto error = prepared(sql, stmt); !error.empty()) return error;
    ResetAfter reset{stmt};
    int rc = bindText(stmt, 1, now);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 2, id);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    return rc == SQLITE_DONE ? StoreError{} : failure();
  }

  static MirrorHeld heldOf(sqlite3_stmt* stmt) {
    const StoredMemory row = readRow(stmt, 0);
    MirrorHeld held;
    held.id = row.id;
    held.memory = row.memory;
    held.updatedAt = row.updatedAt;
    held.retired = row.retiredAt.has_value();
    return held;
  }

  StoreError readHeld(std::int64_t id, std::vector<MirrorHeld>& out) {
    sqlite3_stmt* stmt = nullptr;
    if (auto error = prepared(std::string("SELECT ") + kHeldColumns + " FROM memories AS m WHERE m.id = ?1", stmt);
        !error.empty()) {
      return error;
    }
    ResetAfter reset{stmt};
    int rc = sqlite3_bind_int64(stmt, 1, id);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) out.push_back(heldOf(stmt));
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? StoreError{} : failure();
  }

  sqlite3* db_;
  WriterStatements& kept_;
  std::map<std::string, sqlite3_stmt*> statements_;
  // The unheld memories of each server and project (id, tags), read once; the ids held or
  // retired since are gone from them.
  std::map<std::string, std::vector<std::pair<std::int64_t, std::vector<std::string>>>> unheld_;
  std::set<std::int64_t> gone_;
};

}  // namespace

MirrorResult runMirrorJob(sqlite3* db, WriterStatements& statements, const std::vector<MirrorFile>& files,
                          const std::string& now) {
  SqliteMirror tx(db, statements);
  return runMirror(tx, files, now);
}

}  // namespace service::sqlite
