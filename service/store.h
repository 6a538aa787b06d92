// The memory store: one SQLite table, `memories`, written and read with bound parameters only.
//
//   Store store;
//   if (auto error = openStore(store, "tolv-memory.db", OpenMode::readWrite); !error.empty()) …
//   InsertResult r = insertMemory(store, memory, currentTimestamp());
//   ListResult l = listMemories(store, {.project = "shop", .limit = 20});
//
// Every function takes the store's lock, so request threads may share one store.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/remember_request.h"

struct sqlite3;

namespace service {

/// An open database. Not copyable; closed by `closeStore` or when it goes away.
struct Store {
  sqlite3* db = nullptr;
  std::mutex mutex;

  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();
};

enum class OpenMode {
  readWrite,  // creates the file and the table when missing
  readOnly,   // the file and the table must exist
};

/// Opens the database at `path` (":memory:" for one that lives in memory only). Returns the
/// error text, empty on success.
std::string openStore(Store& store, const std::string& path, OpenMode mode);

/// Closes the database; a store that is not open is left alone.
void closeStore(Store& store);

/// The current time as an ISO 8601 UTC timestamp with milliseconds, e.g. 2025-03-01T09:30:00.250Z.
std::string currentTimestamp();

struct InsertResult {
  std::int64_t id = 0;
  std::string error;  // empty on success
};

/// Stores one memory, with `storedAt` as its time. Tags are kept as a JSON array text and an
/// absent project as NULL.
InsertResult insertMemory(Store& store, const Memory& memory, const std::string& storedAt);

/// One stored row.
struct StoredMemory {
  std::int64_t id = 0;
  Memory memory;
  std::string storedAt;
};

/// Which rows `listMemories` returns.
struct ListFilter {
  std::optional<std::string> project;  // exact match when set
  std::optional<std::string> type;     // exact match when set
  int limit = 100;                     // at most this many rows
};

struct ListResult {
  std::vector<StoredMemory> memories;  // newest first
  std::string error;                   // empty on success
};

/// Lists stored memories, newest first.
ListResult listMemories(Store& store, const ListFilter& filter);

}  // namespace service
