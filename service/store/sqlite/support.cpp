// Small helpers of the SQLite store: errors, binding, rows and the identity hash.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "service/core/text.h"
#include "service/store/sqlite/support.h"

namespace service::sqlite {

namespace {

// FNV-1a over the bytes of `text`, continuing from `hash`.
std::uint64_t fnv1a(std::uint64_t hash, std::string_view text) {
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::uint64_t fnv1aLength(std::uint64_t hash, std::size_t length) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((length >> (8 * i)) & 0xff);
  return fnv1a(hash, std::string_view(bytes, sizeof bytes));
}

}  // namespace

std::string lastMessage(sqlite3* db, const std::string& what) {
  return what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

StoreCode codeOf(int rc) {
  switch (rc & 0xff) {
    case SQLITE_FULL: return StoreCode::full;
    // Another program's lock, held past the busy timeout.
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return StoreCode::unavailable;
    default: return StoreCode::failed;
  }
}

StoreError lastError(sqlite3* db, const std::string& what) {
  return {db != nullptr ? codeOf(sqlite3_extended_errcode(db)) : StoreCode::failed, lastMessage(db, what)};
}

// Binds `text` to parameter `index`; the text must outlive the statement's step (a null
// destructor tells SQLite not to copy it).
int bindText(sqlite3_stmt* stmt, int index, const std::string& text) {
  return sqlite3_bind_text64(stmt, index, text.data(), text.size(), nullptr, SQLITE_UTF8);
}

int bindOptional(sqlite3_stmt* stmt, int index, const std::optional<std::string>& text) {
  return text ? bindText(stmt, index, *text) : sqlite3_bind_null(stmt, index);
}

std::string columnText(sqlite3_stmt* stmt, int column) {
  const auto* text = sqlite3_column_text(stmt, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

// The row read from the columns kRowColumns names, starting at `first`.
StoredMemory readRow(sqlite3_stmt* stmt, int first) {
  StoredMemory row;
  row.id = sqlite3_column_int64(stmt, first);
  row.memory.server = columnText(stmt, first + 1);
  row.memory.type = columnText(stmt, first + 2);
  row.memory.content = columnText(stmt, first + 3);
  row.memory.tags = tagsFromJson(columnText(stmt, first + 4));
  if (sqlite3_column_type(stmt, first + 5) != SQLITE_NULL) row.memory.project = columnText(stmt, first + 5);
  row.memory.confidence = sqlite3_column_double(stmt, first + 6);
  row.storedAt = columnText(stmt, first + 7);
  const int columns = sqlite3_column_count(stmt);
  if (columns > first + 8) row.memory.author = columnText(stmt, first + 8);
  row.updatedAt = columns > first + 9 && sqlite3_column_type(stmt, first + 9) != SQLITE_NULL
                      ? columnText(stmt, first + 9)
                      : row.storedAt;
  if (columns > first + 10 && sqlite3_column_type(stmt, first + 10) != SQLITE_NULL) {
    row.retiredAt = columnText(stmt, first + 10);
  }
  if (columns > first + 11) row.memory.scope = parseScope(columnText(stmt, first + 11)).value_or(MemoryScope::private_);
  return row;
}

// The identity of a memory: a hash of server, project (absent and empty differ) and content,
// stored beside the row so that an equal memory is found through an index. Equal hashes are
// confirmed by comparing the values themselves. The hash is written out here rather than taken
// from the standard library, since it must stay the same across builds.
std::int64_t identityOf(const std::string& server, const std::optional<std::string>& project,
                        const std::string& content) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  hash = fnv1aLength(hash, server.size());
  hash = fnv1a(hash, server);
  hash = fnv1a(hash, project ? std::string_view("\1", 1) : std::string_view("\0", 1));
  if (project) {
    hash = fnv1aLength(hash, project->size());
    hash = fnv1a(hash, *project);
  }
  hash = fnv1a(hash, content);
  return static_cast<std::int64_t>(hash);
}

std::int64_t identityOf(const Memory& memory) {
  const std::int64_t shared = identityOf(memory.server, memory.project, memory.content);
  if (memory.scope == MemoryScope::shared) return shared;
  const std::string author = memory.author.empty() ? std::string(kOwnerAuthor) : memory.author;
  std::uint64_t hash = static_cast<std::uint64_t>(shared);
  hash = fnv1a(hash, std::string_view("\3private", 8));
  hash = fnv1aLength(hash, author.size());
  hash = fnv1a(hash, author);
  return static_cast<std::int64_t>(hash);
}

int execute(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// One integer from a statement without parameters (a pragma, a count); -1 when it fails.
std::int64_t queryInteger(sqlite3* db, const char* sql) {
  Statement query;
  if (sqlite3_prepare_v2(db, sql, -1, &query.stmt, nullptr) != SQLITE_OK) return -1;
  if (sqlite3_step(query.stmt) != SQLITE_ROW) return -1;
  return sqlite3_column_int64(query.stmt, 0);
}

std::string visibleSql(const Viewer& viewer, int version) {
  if (viewer.everything || version < kScopeVersion) return {};
  return viewer.author ? " AND (m.scope = 'shared' OR m.author = ?" + std::to_string(kViewerParam) + ")"
                       : " AND m.scope = 'shared'";
}

int bindViewer(sqlite3_stmt* stmt, const Viewer& viewer) {
  if (!viewer.author || sqlite3_bind_parameter_count(stmt) < kViewerParam) return SQLITE_OK;
  return bindText(stmt, kViewerParam, *viewer.author);
}

bool hidesAny(sqlite3* db, const Viewer& viewer, int version) {
  if (viewer.everything || version < kScopeVersion) return false;
  // Through the partial index of private memories: the authors before and after the viewer's.
  Statement probe;
  const char* sql = viewer.author
                        ? "SELECT EXISTS (SELECT 1 FROM memories WHERE scope = 'private' AND author < ?1)"
                          " OR EXISTS (SELECT 1 FROM memories WHERE scope = 'private' AND author > ?1)"
                        : "SELECT EXISTS (SELECT 1 FROM memories WHERE scope = 'private')";
  if (sqlite3_prepare_v2(db, sql, -1, &probe.stmt, nullptr) != SQLITE_OK) return true;
  if (viewer.author && bindText(probe.stmt, 1, *viewer.author) != SQLITE_OK) return true;
  // A probe that fails reads every row, which costs time but never shows one.
  return sqlite3_step(probe.stmt) != SQLITE_ROW || sqlite3_column_int(probe.stmt, 0) != 0;
}

std::string filterSql(const Viewer& viewer, int version, int first, bool byAuthor, int timeAt,
                      RetiredMemories retired, bool noProject) {
  const std::string since = "?" + std::to_string(timeAt);
  const std::string until = "?" + std::to_string(timeAt + 1);
  const std::string p = "?" + std::to_string(first);
  const std::string t = "?" + std::to_string(first + 1);
  const std::string g = "?" + std::to_string(first + 2);
  return "(" + p + " IS NULL OR m.project = " + p + ") AND (" + t + " IS NULL OR m.type = " + t + ") AND (" + g +
         " = '[]' OR NOT EXISTS (SELECT 1 FROM json_each(" + g +
         ") AS wanted WHERE wanted.value NOT IN"
         " (SELECT value FROM json_each(CASE WHEN json_valid(m.tags) THEN m.tags ELSE '[]' END))))" +
         (byAuthor ? " AND m.author = ?" + std::to_string(first + 3) : "") +
         (timeAt > 0 ? " AND (" + since + " IS NULL OR m.updated_at >= " + since + ") AND (" + until +
                           " IS NULL OR m.updated_at < " + until + ")"
                     : "") +
         (retired == RetiredMemories::hidden ? " AND m.retired_at IS NULL"
          : retired == RetiredMemories::only ? " AND m.retired_at IS NOT NULL"
                                             : "") +
         (noProject ? " AND m.project IS NULL" : "") + visibleSql(viewer, version);
}

int bindFilter(sqlite3_stmt* stmt, const Viewer& viewer, int first, const std::optional<std::string>& project,
               const std::optional<std::string>& type, const std::string& tagsJson,
               const std::optional<std::string>& author, int timeAt, const std::optional<std::string>& since,
               const std::optional<std::string>& until) {
  int rc = bindOptional(stmt, first, project);
  if (rc == SQLITE_OK) rc = bindOptional(stmt, first + 1, type);
  if (rc == SQLITE_OK) rc = bindText(stmt, first + 2, tagsJson);
  if (rc == SQLITE_OK && author) rc = bindText(stmt, first + 3, *author);
  if (rc == SQLITE_OK && timeAt > 0) rc = bindOptional(stmt, timeAt, since);
  if (rc == SQLITE_OK && timeAt > 0) rc = bindOptional(stmt, timeAt + 1, until);
  if (rc == SQLITE_OK) rc = bindViewer(stmt, viewer);
  return rc;
}

bool isInMemoryPath(const std::string& path) { return path.empty() || path == ":memory:"; }

std::int64_t mapSizeFor(std::int64_t fileBytes, int connections) {
  const std::int64_t share = kMapBudget / std::max(1, connections);
  const std::int64_t wanted = 2 * std::max<std::int64_t>(0, fileBytes) + kMapSlack;
  return std::min(share, wanted);
}

}  // namespace service::sqlite
