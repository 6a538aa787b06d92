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
  bool duplicate = false;  // an equal memory was already stored; `id` is that memory's
  std::string error;       // empty on success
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

/// Stores one memory unless one with the same server, project and content is stored already;
/// then the new tags are added to the stored ones, the stored type stays, and the answer names
/// the stored memory with `duplicate` set. Returns only once the memory is on disk (or the
/// store failed). Safe to call from many threads at once.
InsertResult rememberMemory(Store& store, const Memory& memory);

struct ForgetResult {
  bool found = false;  // false: no memory has that id
  std::string error;   // empty on success
};

/// Deletes the memory `id`, from the table and the full-text index alike.
ForgetResult forgetMemory(Store& store, std::int64_t id);

struct GetResult {
  std::optional<StoredMemory> memory;  // empty: no memory has that id
  std::string error;                   // empty on success
};

/// The memory `id`.
GetResult getMemory(Store& store, std::int64_t id);

/// Which memories `searchMemories` returns.
struct SearchFilter {
  std::string query;                   // plain words; never read as search syntax
  std::optional<std::string> project;  // exact match when set
  std::optional<std::string> type;     // exact match when set
  std::vector<std::string> tags;       // every one must be among the memory's tags
  int limit = 10;
};

/// One memory found by a search.
struct SearchHit {
  StoredMemory row;
  std::string snippet;  // a short extract with each matched word between "**" and "**"
  double score = 0;     // BM25 relevance as SQLite reports it: lower is better
};

struct SearchResult {
  std::vector<SearchHit> hits;  // best first; newest first among equals
  std::string error;            // empty on success
};

/// Full-text search over the content (English stemming), ranked by BM25.
SearchResult searchMemories(Store& store, const SearchFilter& filter);

}  // namespace service
