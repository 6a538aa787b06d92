// The memory store: the SQLite table `memories` with a full-text index over the content,
// written and read with bound parameters only.
//
//   Store store;
//   if (auto error = openStore(store, "memories.db", OpenMode::readWrite); !error.empty()) …
//   InsertResult r = rememberMemory(store, memory);       // on disk when it returns
//   SearchResult s = searchMemories(store, {.query = "deploy steps"});
//
// Every call is safe from many threads at once. Writes go to one writer thread that owns the
// only writing connection: the calls waiting at one moment share one transaction and one sync
// (group commit), and each call returns only once that transaction is committed. Reads run on
// connections of their own (WAL mode), so they never wait for a write and a write never waits
// for them, nor for a read transaction another program holds open.
//
// What a returned write promises (StoreSettings::sync):
//   full    the commit is synced to the disk: it survives a crash of the process and a power loss.
//   normal  the commit is in the write-ahead log: it survives a crash of the process; a power
//           loss may take the last commits (the file stays whole either way).
//
// A database file this store creates, and its -wal and -shm files, are readable by their owner
// only (0600); an existing database readable by others is tightened to 0600 when opened for
// writing. Older databases are upgraded in place (schema version in PRAGMA user_version).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/core/memory.h"

namespace service {

struct StoreState;

/// An open database. Not copyable; closed by `closeStore` or when it goes away.
struct Store {
  std::unique_ptr<StoreState> state;

  Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();
};

/// The bound of a search's work. A word held by at most this many memories is "rare": every
/// memory holding a rare word is ranked. Memories holding only common words are looked for,
/// when the rare words' memories do not fill the answer, among the newest this many holding any
/// word, the newest this many whose heading holds one, and the newest this many holding all of
/// them; and a project the question names adds its newest this many holding a word. Larger
/// finds more of the older matches of common words, at about 4 us per ranked memory.
inline constexpr int kSearchRankBound = 250;

/// How hard the store works to keep what it answered (see the top of this file).
enum class SyncSetting {
  full,    // every commit is on the disk before its answer: survives a power loss
  normal,  // every commit is in the write-ahead log before its answer: survives a crash
};

/// How the store writes and waits.
struct StoreSettings {
  SyncSetting sync = SyncSetting::full;  // see the top of this file
  int busyTimeoutMs = 5000;              // a write lock held by another program is waited for this long
  int readConnections = 8;               // reads running at once; more wait for a free connection
  int searchRankBound = kSearchRankBound;  // see kSearchRankBound
};

enum class OpenMode {
  readWrite,  // creates the file and the table when missing
  readOnly,   // the file and the table must exist
};

/// Opens the database at `path` (":memory:" for one that lives in memory only, on a single
/// connection). Read-write opening creates the file (0600) and upgrades an older schema.
/// Returns the error text, empty on success.
std::string openStore(Store& store, const std::string& path, OpenMode mode, const StoreSettings& settings = {});

/// Closes the database; a store that is not open is left alone.
void closeStore(Store& store);

struct InsertResult {
  std::int64_t id = 0;
  bool duplicate = false;  // an equal memory was already stored; `id` is that memory's
  std::string error;       // empty on success
};

/// Stores one memory, with `storedAt` as its time, whether or not an equal one is stored (see
/// `rememberMemory` for the de-duplicating call). Tags are kept as a JSON array text and an
/// absent project as NULL. Returns once the memory is committed.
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
  std::vector<std::string> tags;       // every one must be among the memory's tags
  std::optional<std::int64_t> beforeId;  // keyset cursor: only memories with a smaller id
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

/// Write calls made and not yet answered, queued or in the writer (for tests and diagnostics).
std::size_t unansweredWrites(Store& store);

/// What `updateMemory` changes; an unset member stays as stored.
struct MemoryChange {
  std::optional<std::string> content;
  std::optional<std::string> type;
  std::optional<std::vector<std::string>> tags;  // replaces the stored tags
  std::optional<std::optional<std::string>> project;  // set to nullopt-inside to clear the project
  std::optional<double> confidence;
};

struct UpdateResult {
  bool found = false;  // false: no memory has that id
  // The changed memory would equal another stored one (same server, project and content): not
  // changed, and `conflictId` names the other.
  std::int64_t conflictId = 0;
  std::string error;  // empty on success
};

/// Changes the memory `id` in place: same id and time, the full-text index kept in the same
/// transaction. Returns once committed.
UpdateResult updateMemory(Store& store, std::int64_t id, const MemoryChange& change);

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

/// Full-text search over the heading line, body, tags and project of each memory (English
/// stemming, case and accents folded), ranked by BM25F with a bonus for words standing together
/// and for the projects the question names. The query's words follow query_words.h (identifiers
/// are also asked for by their parts; a version is one word); a memory holding any of them is
/// found; a query without words finds nothing. The work is bounded by
/// StoreSettings::searchRankBound: a memory holding only words that many others hold too may
/// be left out (see kSearchRankBound). A read-only store of a database whose index is older
/// than this version answers an error.
SearchResult searchMemories(Store& store, const SearchFilter& filter);

}  // namespace service
