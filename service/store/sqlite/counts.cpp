// The SQLite store's counts of its live memories (per project, type, tag and week) and the heading
// lines findRepeatedHeadings groups (stats.h).
#include "service/store/sqlite/sqlite_store.h"

namespace service::sqlite {

namespace {

// Runs `sql` (a SELECT of a key and a count, with the project as ?1 or NULL) and appends its
// rows to `out`.
// The memories it counts are those `viewer` may see (visibleSql, bound here).
StoreError readCounts(sqlite3* db, const std::string& sql, const std::optional<std::string>& project,
                      const Viewer& viewer, std::vector<CountRow>& out, int limit = -1) {
  Statement select;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &select.stmt, nullptr) != SQLITE_OK)
    return lastError(db, "cannot count memories");
  int rc = bindOptional(select.stmt, 1, project);
  if (rc == SQLITE_OK) rc = bindViewer(select.stmt, viewer);
  if (rc == SQLITE_OK && limit >= 0) rc = sqlite3_bind_int(select.stmt, 2, limit);
  if (rc != SQLITE_OK) return lastError(db, "cannot count memories");
  while ((rc = sqlite3_step(select.stmt)) == SQLITE_ROW) {
    CountRow row;
    if (sqlite3_column_type(select.stmt, 0) != SQLITE_NULL) row.key = columnText(select.stmt, 0);
    row.count = sqlite3_column_int64(select.stmt, 1);
    out.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return lastError(db, "cannot count memories");
  return {};
}

}  // namespace

StoreCounts SqliteStore::counts(const std::optional<std::string>& project, int maxTags, const Viewer& viewer) {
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
                                  "SELECT m.project, count(*) AS n" + counted +
                                      " GROUP BY m.project ORDER BY n DESC, m.project",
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
      return readCounts(db,
                        "SELECT date(substr(m.stored_at, 1, 10), 'weekday 0', '-6 days') AS week, count(*)" + counted +
                            " GROUP BY week ORDER BY week",
                        project, viewer, counts.weeks);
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
        " m.type, m.stored_at, length(CAST(m.content AS BLOB))"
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
                                  columnText(select.stmt, 4), sqlite3_column_int64(select.stmt, 5)};
      out.push_back(std::move(line));
    }
    if (rc != SQLITE_DONE) {
      out.clear();
      return lastError(db, "cannot read heading lines");
    }
    return {};
  });
}

}  // namespace service::sqlite
