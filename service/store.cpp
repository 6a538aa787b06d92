// SQLite storage of memories.
#include "service/store.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace service {

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS memories ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " server TEXT NOT NULL,"
    " type TEXT NOT NULL,"
    " content TEXT NOT NULL,"
    " tags TEXT NOT NULL,"
    " project TEXT,"
    " confidence REAL NOT NULL,"
    " stored_at TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS memories_by_project ON memories(project, id);";

// A prepared statement, finalized when it goes out of scope.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt); }
};

std::string lastError(sqlite3* db, const char* what) {
  return std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

// Binds `text` to parameter `index`; the text must outlive the statement's step (a null
// destructor tells SQLite not to copy it).
int bindText(sqlite3_stmt* stmt, int index, const std::string& text) {
  return sqlite3_bind_text64(stmt, index, text.data(), text.size(), nullptr, SQLITE_UTF8);
}

std::string columnText(sqlite3_stmt* stmt, int column) {
  const auto* text = sqlite3_column_text(stmt, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

std::vector<std::string> tagsFromJson(const std::string& text) {
  std::vector<std::string> tags;
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_array()) return tags;
  for (const auto& tag : parsed) {
    if (tag.is_string()) tags.push_back(tag.get<std::string>());
  }
  return tags;
}

}  // namespace

Store::~Store() { closeStore(*this); }

std::string openStore(Store& store, const std::string& path, OpenMode mode) {
  std::lock_guard lock(store.mutex);
  if (store.db != nullptr) return "store is already open";
  const int flags = mode == OpenMode::readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    std::string error = lastError(db, ("cannot open database " + path).c_str());
    sqlite3_close(db);
    return error;
  }
  sqlite3_busy_timeout(db, 5000);
  if (mode == OpenMode::readWrite) {
    if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::string error = lastError(db, ("cannot set up database " + path).c_str());
      sqlite3_close(db);
      return error;
    }
  } else {
    // Preparing a statement on the table fails when the file holds no memories table.
    sqlite3_stmt* check = nullptr;
    const int rc = sqlite3_prepare_v2(db, "SELECT 1 FROM memories LIMIT 0", -1, &check, nullptr);
    sqlite3_finalize(check);
    if (rc != SQLITE_OK) {
      std::string error = lastError(db, ("cannot read database " + path).c_str());
      sqlite3_close(db);
      return error;
    }
  }
  store.db = db;
  return {};
}

void closeStore(Store& store) {
  std::lock_guard lock(store.mutex);
  if (store.db == nullptr) return;
  sqlite3_close(store.db);
  store.db = nullptr;
}

std::string currentTimestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buf[40];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(millis));
  return buf;
}

InsertResult insertMemory(Store& store, const Memory& memory, const std::string& storedAt) {
  InsertResult result;
  std::lock_guard lock(store.mutex);
  if (store.db == nullptr) {
    result.error = "store is not open";
    return result;
  }
  const std::string tags = nlohmann::json(memory.tags).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  Statement insert;
  const char* sql =
      "INSERT INTO memories (server, type, content, tags, project, confidence, stored_at)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
  if (sqlite3_prepare_v2(store.db, sql, -1, &insert.stmt, nullptr) != SQLITE_OK) {
    result.error = lastError(store.db, "cannot store memory");
    return result;
  }
  int rc = bindText(insert.stmt, 1, memory.server);
  if (rc == SQLITE_OK) rc = bindText(insert.stmt, 2, memory.type);
  if (rc == SQLITE_OK) rc = bindText(insert.stmt, 3, memory.content);
  if (rc == SQLITE_OK) rc = bindText(insert.stmt, 4, tags);
  if (rc == SQLITE_OK) rc = memory.project ? bindText(insert.stmt, 5, *memory.project) : sqlite3_bind_null(insert.stmt, 5);
  if (rc == SQLITE_OK) rc = sqlite3_bind_double(insert.stmt, 6, memory.confidence);
  if (rc == SQLITE_OK) rc = bindText(insert.stmt, 7, storedAt);
  if (rc == SQLITE_OK) rc = sqlite3_step(insert.stmt);
  if (rc != SQLITE_DONE) {
    result.error = lastError(store.db, "cannot store memory");
    return result;
  }
  result.id = sqlite3_last_insert_rowid(store.db);
  return result;
}

ListResult listMemories(Store& store, const ListFilter& filter) {
  ListResult result;
  std::lock_guard lock(store.mutex);
  if (store.db == nullptr) {
    result.error = "store is not open";
    return result;
  }
  Statement select;
  const char* sql =
      "SELECT id, server, type, content, tags, project, confidence, stored_at FROM memories"
      " WHERE (?1 IS NULL OR project = ?1) AND (?2 IS NULL OR type = ?2)"
      " ORDER BY id DESC LIMIT ?3";
  if (sqlite3_prepare_v2(store.db, sql, -1, &select.stmt, nullptr) != SQLITE_OK) {
    result.error = lastError(store.db, "cannot list memories");
    return result;
  }
  int rc = filter.project ? bindText(select.stmt, 1, *filter.project) : sqlite3_bind_null(select.stmt, 1);
  if (rc == SQLITE_OK) rc = filter.type ? bindText(select.stmt, 2, *filter.type) : sqlite3_bind_null(select.stmt, 2);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int(select.stmt, 3, filter.limit);
  if (rc != SQLITE_OK) {
    result.error = lastError(store.db, "cannot list memories");
    return result;
  }
  while ((rc = sqlite3_step(select.stmt)) == SQLITE_ROW) {
    StoredMemory row;
    row.id = sqlite3_column_int64(select.stmt, 0);
    row.memory.server = columnText(select.stmt, 1);
    row.memory.type = columnText(select.stmt, 2);
    row.memory.content = columnText(select.stmt, 3);
    row.memory.tags = tagsFromJson(columnText(select.stmt, 4));
    if (sqlite3_column_type(select.stmt, 5) != SQLITE_NULL) row.memory.project = columnText(select.stmt, 5);
    row.memory.confidence = sqlite3_column_double(select.stmt, 6);
    row.storedAt = columnText(select.stmt, 7);
    result.memories.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) {
    result.memories.clear();
    result.error = lastError(store.db, "cannot list memories");
  }
  return result;
}

// Interim forms of the calls below, without de-duplication or full-text ranking; the
// group-committed, indexed store replaces them.
InsertResult rememberMemory(Store& store, const Memory& memory) {
  return insertMemory(store, memory, currentTimestamp());
}

ForgetResult forgetMemory(Store& store, std::int64_t id) {
  ForgetResult result;
  std::lock_guard lock(store.mutex);
  if (store.db == nullptr) {
    result.error = "store is not open";
    return result;
  }
  Statement remove;
  if (sqlite3_prepare_v2(store.db, "DELETE FROM memories WHERE id = ?1", -1, &remove.stmt, nullptr) != SQLITE_OK ||
      sqlite3_bind_int64(remove.stmt, 1, id) != SQLITE_OK || sqlite3_step(remove.stmt) != SQLITE_DONE) {
    result.error = lastError(store.db, "cannot forget memory");
    return result;
  }
  result.found = sqlite3_changes(store.db) > 0;
  return result;
}

GetResult getMemory(Store& store, std::int64_t id) {
  GetResult result;
  ListResult all = listMemories(store, {.project = std::nullopt, .type = std::nullopt, .limit = 1000000});
  result.error = all.error;
  for (auto& row : all.memories) {
    if (row.id == id) result.memory = std::move(row);
  }
  return result;
}

SearchResult searchMemories(Store& store, const SearchFilter& filter) {
  SearchResult result;
  ListResult all = listMemories(store, {.project = filter.project, .type = filter.type, .limit = 1000000});
  result.error = all.error;
  for (auto& row : all.memories) {
    if (static_cast<int>(result.hits.size()) >= filter.limit) break;
    if (row.memory.content.find(filter.query) == std::string::npos) continue;
    SearchHit hit;
    hit.snippet = row.memory.content.substr(0, 64);
    hit.row = std::move(row);
    result.hits.push_back(std::move(hit));
  }
  return result;
}

}  // namespace service
