// The SQLite store's counts of its live memories (per project, type, tag and week), the heading
// lines findRepeatedHeadings groups, the texts findSimilarMemories compares and the groups a
// clean-up kept (stats.h).
#include "service/core/clock.h"
#include "service/core/text.h"
#include "service/store/sqlite/sqlite_store.h"

namespace service::sqlite {

namespace {

// Runs `sql` (a SELECT of a key and a count, and for projects their newest stored and updated
// times, with the project as ?1 or NULL) and appends its rows to `out`. The memories it counts
// are those `viewer` may see (visibleSql, bound here).
StoreError readCounts(sqlite3* db, const std::string& sql, const std::optional<std::string>& project,
                      const Viewer& viewer, std::vector<CountRow>& out, int limit = -1) {
  Statement select;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &select.stmt, nullptr) != SQLITE_OK)
    return lastError(db, "cannot count memories");
  int rc = bindOptional(select.stmt, 1, project);
  if (rc == SQLITE_OK) rc = bindViewer(select.stmt, viewer);
  if (rc == SQLITE_OK && limit >= 0) rc = sqlite3_bind_int(select.stmt, 2, limit);
  if (rc != SQLITE_OK) return lastError(db, "cannot count memories");
  const bool withTimes = sqlite3_column_count(select.stmt) >= 4;
  while ((rc = sqlite3_step(select.stmt)) == SQLITE_ROW) {
    CountRow row;
    if (sqlite3_column_type(select.stmt, 0) != SQLITE_NULL) row.key = columnText(select.stmt, 0);
    row.count = sqlite3_column_int64(select.stmt, 1);
    if (withTimes) {
      row.lastStoredAt = columnText(select.stmt, 2);
      row.lastUpdatedAt = columnText(select.stmt, 3);
    }
    out.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return lastError(db, "cannot count memories");
  return {};
}

}  // namespace

StoreCounts SqliteStore::counts(const std::optional<std::string>& project, int maxTags, WeeksBy weeks,
                                const Viewer& viewer) {
  StoreCounts counts;
  // The memories every count is of: of the project asked for, live, and seen by the viewer.
  const std::string counted = " FROM memories AS m WHERE (?1 IS NULL OR m.project = ?1) AND m.retired_at IS NULL" +
                              visibleSql(viewer, schemaVersion_);
  counts.error = withReader([&](sqlite3* db) -> StoreError {
    // Every read of one answer sees the same commit.
    if (execute(db, "BEGIN") != SQLITE_OK) return lastError(db, "cannot count memories");
    const auto read = [&]() -> StoreError {
      std::vector<CountRow> total;
      if (auto error = readCounts(db, "SELECT NULL, count(*)" + counted, project, viewer, total); !error.empty()) {
        return error;
      }
      counts.total = total.empty() ? 0 : total.front().count;
      if (auto error = readCounts(db,
                                  "SELECT m.project, count(*) AS n, max(m.stored_at),"
                                  " max(coalesce(m.updated_at, m.stored_at))" +
                                      counted + " GROUP BY m.project ORDER BY n DESC, m.project",
                                  project, viewer, counts.projects);
          !error.empty()) {
        return error;
      }
      if (auto error = readCounts(db, "SELECT m.type, count(*) AS n" + counted + " GROUP BY m.type ORDER BY n DESC, m.type",
                                  project, viewer, counts.types);
          !error.empty()) {
        return error;
      }
      if (auto error = readCounts(db,
                                  "SELECT tag.value, count(*) AS n FROM memories AS m,"
                                  " json_each(CASE WHEN json_valid(m.tags) THEN m.tags ELSE '[]' END) AS tag"
                                  " WHERE (?1 IS NULL OR m.project = ?1) AND m.retired_at IS NULL AND tag.type = 'text'" +
                                      visibleSql(viewer, schemaVersion_) +
                                      " GROUP BY tag.value ORDER BY n DESC, tag.value LIMIT ?2",
                                  project, viewer, counts.tags, maxTags);
          !error.empty()) {
        return error;
      }
      // The Monday of each memory's week: 'weekday 0' moves to the next Sunday (or stays on one).
      const std::string week = std::string("SELECT date(substr(") +
                               (weeks == WeeksBy::updated ? "coalesce(m.updated_at, m.stored_at)" : "m.stored_at") +
                               ", 1, 10), 'weekday 0', '-6 days') AS week, count(*)" + counted +
                               " GROUP BY week ORDER BY week";
      return readCounts(db, week, project, viewer, counts.weeks);
    };
    StoreError error = read();
    execute(db, "COMMIT");
    return error;
  });
  if (!counts.error.empty()) counts = StoreCounts{0, {}, {}, {}, {}, counts.error};
  return counts;
}

StoreError SqliteStore::headingLines(const std::optional<std::string>& project, const Viewer& viewer,
                                     std::vector<HeadingLine>& out) {
  return withReader([&](sqlite3* db) -> StoreError {
    // Only the first line is read (up to 1000 characters of it), not the whole content.
    Statement select;
    const std::string sql =
        "SELECT m.id, m.project, substr(m.content, 1, min(1000, instr(m.content || char(10), char(10)) - 1)),"
        " m.type, m.stored_at, length(CAST(m.content AS BLOB)), coalesce(m.updated_at, m.stored_at)"
        " FROM memories AS m WHERE (?1 IS NULL OR m.project = ?1) AND m.retired_at IS NULL" +
        visibleSql(viewer, schemaVersion_) + " ORDER BY m.id DESC";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &select.stmt, nullptr) != SQLITE_OK ||
        bindOptional(select.stmt, 1, project) != SQLITE_OK || bindViewer(select.stmt, viewer) != SQLITE_OK) {
      return lastError(db, "cannot read heading lines");
    }
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(select.stmt)) == SQLITE_ROW) {
      HeadingLine line;
      if (sqlite3_column_type(select.stmt, 1) != SQLITE_NULL) line.project = columnText(select.stmt, 1);
      line.heading = headingLineOf(columnText(select.stmt, 2));
      line.member = HeadingMember{sqlite3_column_int64(select.stmt, 0), columnText(select.stmt, 3),
                                  columnText(select.stmt, 4), sqlite3_column_int64(select.stmt, 5),
                                  columnText(select.stmt, 6)};
      out.push_back(std::move(line));
    }
    if (rc != SQLITE_DONE) {
      out.clear();
      return lastError(db, "cannot read heading lines");
    }
    return {};
  });
}

StoreError SqliteStore::memoryTexts(const SimilarScope& scope, std::size_t bytesEach, std::vector<MemoryText>& out) {
  return withReader([&](sqlite3* db) -> StoreError {
    // The first bytes only, a few more than asked to cut at a character's boundary.
    Statement select;
    const std::string sql =
        std::string("SELECT id, project, CAST(substr(CAST(content AS BLOB), 1, ?2) AS TEXT), type, stored_at,"
                    " length(CAST(content AS BLOB)), updated_at FROM memories AS m WHERE ") +
        (scope.project ? "m.project = ?1" : scope.noProject ? "m.project IS NULL AND ?1 IS NULL" : "?1 IS NULL") +
        " AND m.retired_at IS NULL" + visibleSql(scope.viewer, schemaVersion_) + " ORDER BY m.id DESC LIMIT ?3";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &select.stmt, nullptr) != SQLITE_OK ||
        bindOptional(select.stmt, 1, scope.project) != SQLITE_OK || bindViewer(select.stmt, scope.viewer) != SQLITE_OK ||
        sqlite3_bind_int64(select.stmt, 2, static_cast<sqlite3_int64>(bytesEach + 3)) != SQLITE_OK ||
        sqlite3_bind_int(select.stmt, 3, std::max(0, scope.scan) + 1) != SQLITE_OK) {
      return lastError(db, "cannot read memories");
    }
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(select.stmt)) == SQLITE_ROW) {
      MemoryText text;
      if (sqlite3_column_type(select.stmt, 1) != SQLITE_NULL) text.project = columnText(select.stmt, 1);
      text.text = std::string(cutUtf8(columnText(select.stmt, 2), bytesEach));
      text.member = HeadingMember{sqlite3_column_int64(select.stmt, 0), columnText(select.stmt, 3),
                                  columnText(select.stmt, 4), sqlite3_column_int64(select.stmt, 5),
                                  columnText(select.stmt, 6)};
      out.push_back(std::move(text));
    }
    if (rc != SQLITE_DONE) {
      out.clear();
      return lastError(db, "cannot read memories");
    }
    return {};
  });
}

KeepResult SqliteStore::keepGroup(const std::vector<KeptMember>& members, const std::string& keptBy,
                                  const Viewer& viewer) {
  KeepResult result;
  const MemberChange written = withWriter([&](sqlite3* db) -> MemberChange {
    const std::string what = "cannot keep the group";
    if (execute(db, "BEGIN IMMEDIATE") != SQLITE_OK) return {false, lastError(db, what)};
    struct RollBack {
      sqlite3* db;
      bool on = true;
      ~RollBack() {
        if (on) execute(db, "ROLLBACK");
      }
    } rollBack{db};
    Statement keep;
    Statement member;
    if (sqlite3_prepare_v2(db, "INSERT INTO tidy_keeps (kept_by, kept_at) VALUES (?1, ?2)", -1, &keep.stmt,
                           nullptr) != SQLITE_OK ||
        bindText(keep.stmt, 1, keptBy) != SQLITE_OK || bindText(keep.stmt, 2, currentTimestamp()) != SQLITE_OK ||
        sqlite3_step(keep.stmt) != SQLITE_DONE) {
      return {false, lastError(db, what)};
    }
    const sqlite3_int64 keepId = sqlite3_last_insert_rowid(db);
    // Each memory as it was shown: live, at the updated time the group was found with, and one
    // the viewer may see (another's private memory is kept by no one but its author).
    const std::string insert =
        "INSERT INTO tidy_kept_memories (keep_id, memory_id, updated_at)"
        " SELECT ?1, m.id, m.updated_at FROM memories AS m WHERE m.id = ?2 AND m.updated_at = ?3"
        " AND m.retired_at IS NULL" +
        visibleSql(viewer, schemaVersion_);
    if (sqlite3_prepare_v2(db, insert.c_str(), -1, &member.stmt, nullptr) != SQLITE_OK) {
      return {false, lastError(db, what)};
    }
    for (const auto& m : members) {
      sqlite3_reset(member.stmt);
      if (sqlite3_bind_int64(member.stmt, 1, keepId) != SQLITE_OK || sqlite3_bind_int64(member.stmt, 2, m.id) != SQLITE_OK ||
          bindText(member.stmt, 3, m.updatedAt) != SQLITE_OK || bindViewer(member.stmt, viewer) != SQLITE_OK ||
          sqlite3_step(member.stmt) != SQLITE_DONE) {
        return {false, lastError(db, what)};
      }
      if (sqlite3_changes(db) == 0) {
        result.conflictId = m.id;
        return {false, keptMemoryChanged(m.id)};
      }
    }
    if (execute(db, "COMMIT") != SQLITE_OK) return {false, lastError(db, what)};
    rollBack.on = false;
    return {true, {}};
  });
  result.error = written.error;
  return result;
}

StoreError SqliteStore::keptGroups(std::vector<std::vector<KeptMember>>& out) {
  if (schemaVersion_ < kTidyVersion) return {};  // a read-only store of an older database: none kept
  return withReader([&](sqlite3* db) -> StoreError {
    Statement select;
    if (sqlite3_prepare_v2(db, "SELECT keep_id, memory_id, updated_at FROM tidy_kept_memories ORDER BY keep_id", -1,
                           &select.stmt, nullptr) != SQLITE_OK) {
      return lastError(db, "cannot read the kept groups");
    }
    int rc = SQLITE_OK;
    sqlite3_int64 last = -1;
    while ((rc = sqlite3_step(select.stmt)) == SQLITE_ROW) {
      if (sqlite3_column_int64(select.stmt, 0) != last || out.empty()) out.emplace_back();
      last = sqlite3_column_int64(select.stmt, 0);
      out.back().push_back({sqlite3_column_int64(select.stmt, 1), columnText(select.stmt, 2)});
    }
    if (rc != SQLITE_DONE) {
      out.clear();
      return lastError(db, "cannot read the kept groups");
    }
    return {};
  });
}

}  // namespace service::sqlite
