// The SQLite store's stored values for completion (projects, tags, ids by prefix), and its watch
// over the database's commits that change notifications poll.
#include "service/store/sqlite/sqlite_store.h"

namespace service::sqlite {

namespace {

// Projects from `prefix` on, one index probe each: the next project after the last one found.
StoreError projectsWithPrefix(sqlite3* db, const std::string& prefix, int limit, const std::string& visible,
                              const Viewer& viewer, ValuesResult& result) {
  Statement first;
  Statement next;
  const std::string firstSql =
      "SELECT m.project FROM memories AS m WHERE m.project >= ?1" + visible + " ORDER BY m.project LIMIT 1";
  const std::string nextSql =
      "SELECT m.project FROM memories AS m WHERE m.project > ?1" + visible + " ORDER BY m.project LIMIT 1";
  if (sqlite3_prepare_v2(db, firstSql.c_str(), -1, &first.stmt, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, nextSql.c_str(), -1, &next.stmt, nullptr) != SQLITE_OK ||
      bindViewer(first.stmt, viewer) != SQLITE_OK || bindViewer(next.stmt, viewer) != SQLITE_OK) {
    return lastError(db, "cannot read projects");
  }
  sqlite3_stmt* probe = first.stmt;
  std::string from = prefix;
  for (;;) {
    sqlite3_reset(probe);
    if (bindText(probe, 1, from) != SQLITE_OK) return lastError(db, "cannot read projects");
    const int rc = sqlite3_step(probe);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return lastError(db, "cannot read projects");
    std::string project = columnText(probe, 0);
    if (project.compare(0, prefix.size(), prefix) != 0) return {};
    if (static_cast<int>(result.values.size()) >= limit) {
      result.more = true;
      return {};
    }
    from = project;
    result.values.push_back(std::move(project));
    probe = next.stmt;
  }
}

StoreError readColumn(sqlite3* db, const std::string& sql, const std::string& pattern, int limit, int tagScan,
                      const Viewer& viewer, ValuesResult& result) {
  Statement select;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &select.stmt, nullptr) != SQLITE_OK)
    return lastError(db, "cannot read values");
  int rc = bindText(select.stmt, 1, pattern);
  if (rc == SQLITE_OK) rc = bindViewer(select.stmt, viewer);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int(select.stmt, 2, limit + 1);
  if (rc == SQLITE_OK && sqlite3_bind_parameter_index(select.stmt, "?3") > 0)
    rc = sqlite3_bind_int(select.stmt, 3, tagScan);
  if (rc != SQLITE_OK) return lastError(db, "cannot read values");
  while ((rc = sqlite3_step(select.stmt)) == SQLITE_ROW) {
    if (static_cast<int>(result.values.size()) >= limit) {
      result.more = true;
      break;
    }
    result.values.push_back(columnText(select.stmt, 0));
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    result.values.clear();
    return lastError(db, "cannot read values");
  }
  return {};
}

}  // namespace

ValuesResult SqliteStore::values(StoredValueKind kind, const std::string& prefix, int limit, int tagScan,
                                 const Viewer& viewer) {
  ValuesResult result;
  if (limit < 1) return result;
  const std::string visible = visibleSql(viewer, schemaVersion_);
  result.error = withReader([&](sqlite3* db) -> StoreError {
    switch (kind) {
      case StoredValueKind::project: return projectsWithPrefix(db, prefix, limit, visible, viewer, result);
      case StoredValueKind::tag:
        return readColumn(db,
                          "SELECT DISTINCT j.value FROM (SELECT m.tags FROM memories AS m WHERE json_valid(m.tags)" +
                              visible +
                              " ORDER BY m.id DESC LIMIT ?3) AS t, json_each(t.tags) AS j"
                              " WHERE j.type = 'text' AND substr(j.value, 1, length(?1)) = ?1 ORDER BY j.value LIMIT ?2",
                          prefix, limit, tagScan, viewer, result);
      case StoredValueKind::id:
        for (const char c : prefix) {
          if (c < '0' || c > '9') return {};  // no id starts with anything else
        }
        return readColumn(db,
                          "SELECT m.id FROM memories AS m WHERE substr(CAST(m.id AS TEXT), 1, length(?1)) = ?1" +
                              visible + " ORDER BY m.id DESC LIMIT ?2",
                          prefix, limit, tagScan, viewer, result);
    }
    return {};
  });
  if (!result.error.empty()) result.values.clear();
  return result;
}

StoreError SqliteStore::listedState(const Viewer& viewer, std::string& out) {
  out.clear();
  if (schemaVersion_ < kScopeVersion) return {};
  return withReader([&](sqlite3* db) -> StoreError {
    Statement select;
    // The number, the newest change, the ids, and sums that a change of a text or a type moves
    // whenever it came (the identity hashes the server, project and text; the types begin
    // with distinct letters): what a listing of resources shows of each.
    const std::string sql =
        "SELECT count(*) || ':' || coalesce(max(m.updated_at), '') || ':' || total(m.id) || ':' ||"
        " total(m.identity % 1000000007) || ':' || total(unicode(m.type) * m.id) FROM memories AS m"
        " WHERE m.retired_at IS NULL" +
        visibleSql(viewer, schemaVersion_);
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &select.stmt, nullptr) != SQLITE_OK ||
        bindViewer(select.stmt, viewer) != SQLITE_OK || sqlite3_step(select.stmt) != SQLITE_ROW) {
      return lastError(db, "cannot read the memories' state");
    }
    out = columnText(select.stmt, 0);
    return {};
  });
}

// A watch with a read connection of its own: SQLite's data_version, which moves with every
// commit of any connection of any process; on an in-memory store (one connection) the count of
// the rows its commits changed.
class SqliteStore::Watch final : public StoreWatch {
 public:
  Watch(SqliteStore& store, sqlite3* db) : store_(store), db_(db) {}
  ~Watch() override {
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  std::int64_t mark() override {
    if (db_ != nullptr) return queryInteger(db_, "PRAGMA data_version");
    MutexLock lock(store_.writerMutex_);
    return store_.writer_ == nullptr ? -1 : static_cast<std::int64_t>(sqlite3_total_changes64(store_.writer_));
  }

 private:
  SqliteStore& store_;
  sqlite3* db_;  // none for an in-memory store
};

std::string SqliteStore::watch(std::unique_ptr<StoreWatch>& out) {
  sqlite3* db = nullptr;
  if (!inMemory_) {
    if (auto error = openConnection(SQLITE_OPEN_READONLY, &db); !error.empty()) return error;
  }
  out = std::make_unique<Watch>(*this, db);
  return {};
}

}  // namespace service::sqlite
