// SQLite storage of memories: schema and upgrades, the writer thread with group commit, the
// pool of read connections, de-duplication and full-text search.
#include "service/store/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "service/core/clock.h"
#include "service/core/text.h"

namespace service {

namespace {

// The schema this code writes. 0 with a memories table is the first layout (no identity
// column, no full-text index).
constexpr int kSchemaVersion = 2;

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

// What version 2 adds to a table that has the identity column: the identity index, the
// full-text index over the content and the triggers that keep it in the row's transaction.
constexpr const char* kCreateIndexes =
    "CREATE INDEX IF NOT EXISTS memories_by_identity ON memories(identity);"
    "CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts USING fts5(content, content='memories',"
    " content_rowid='id', tokenize='porter unicode61 remove_diacritics 2');"
    "CREATE TRIGGER IF NOT EXISTS memories_fts_insert AFTER INSERT ON memories BEGIN"
    " INSERT INTO memories_fts(rowid, content) VALUES (new.id, new.content); END;"
    "CREATE TRIGGER IF NOT EXISTS memories_fts_delete AFTER DELETE ON memories BEGIN"
    " INSERT INTO memories_fts(memories_fts, rowid, content) VALUES ('delete', old.id, old.content); END;"
    "CREATE TRIGGER IF NOT EXISTS memories_fts_update AFTER UPDATE OF content ON memories BEGIN"
    " INSERT INTO memories_fts(memories_fts, rowid, content) VALUES ('delete', old.id, old.content);"
    " INSERT INTO memories_fts(rowid, content) VALUES (new.id, new.content); END;";

constexpr const char* kRowColumns = "id, server, type, content, tags, project, confidence, stored_at";

// At most this many calls share one transaction.
constexpr std::size_t kMaxBatch = 1024;

// The write-ahead log is copied into the database once it holds this many pages (SQLite's own
// default threshold), and cut back to this size after a reset.
constexpr int kCheckpointPages = 1000;
constexpr const char* kJournalSizeLimit = "PRAGMA journal_size_limit = 67108864";

// Connections read the database file through a shared memory map of up to this size rather
// than copying each page into a cache of their own: a search touches many pages of the index.
constexpr const char* kMapSize = "PRAGMA mmap_size = 1073741824";

// The index of one answer's memories that its snippets are taken from, on each connection that
// searches (in memory): the tokenizer of memories_fts.
constexpr const char* kCreateSnippetIndex =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.search_hits USING fts5(content,"
    " tokenize='porter unicode61 remove_diacritics 2')";

// At most this many words of a query are searched for.
constexpr std::size_t kMaxQueryWords = 64;

// A prepared statement, finalized when it goes out of scope.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt); }
};

std::string lastError(sqlite3* db, const std::string& what) {
  return what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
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

std::optional<std::vector<std::string>> parseTags(const std::string& text) {
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_array()) return std::nullopt;
  std::vector<std::string> tags;
  for (const auto& tag : parsed) {
    if (tag.is_string()) tags.push_back(tag.get<std::string>());
  }
  return tags;
}

std::vector<std::string> tagsFromJson(const std::string& text) { return parseTags(text).value_or(std::vector<std::string>{}); }

std::string tagsToJson(const std::vector<std::string>& tags) {
  return dumpJson(nlohmann::json(tags));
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
  return row;
}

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

// The identity of a memory: a hash of server, project (absent and empty differ) and content,
// stored beside the row so that an equal memory is found through an index. Equal hashes are
// confirmed by comparing the values themselves. The hash is written out here rather than taken
// from the standard library, since it must stay the same across builds.
std::int64_t identityOf(const std::string& server, const std::optional<std::string>& project, const std::string& content) {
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

int execute(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// One integer from a statement without parameters (a pragma, a count); -1 when it fails.
std::int64_t queryInteger(sqlite3* db, const char* sql) {
  Statement query;
  if (sqlite3_prepare_v2(db, sql, -1, &query.stmt, nullptr) != SQLITE_OK) return -1;
  if (sqlite3_step(query.stmt) != SQLITE_ROW) return -1;
  return sqlite3_column_int64(query.stmt, 0);
}

bool isInMemoryPath(const std::string& path) { return path.empty() || path == ":memory:"; }

// Creates the database file for its owner alone before SQLite opens it (SQLite gives the -wal
// and -shm files the mode of the database file), and takes group and other access away from an
// existing one and its companions.
void prepareFileMode(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  if (errno != EEXIST) return;  // SQLite's own open reports what is wrong
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    if ((info.st_mode & 0077) != 0) ::chmod(file.c_str(), info.st_mode & 0700);
  }
}

// A queued write and, once the writer has run it, its outcome.
struct WriteJob {
  enum class Kind { insert, remember, forget } kind = Kind::insert;
  const Memory* memory = nullptr;
  std::string storedAt;
  std::int64_t id = 0;  // forget: the memory to delete
  InsertResult inserted;
  ForgetResult forgotten;
  bool done = false;

  std::string& error() { return kind == Kind::forget ? forgotten.error : inserted.error; }
};

// The writer connection's statements, prepared once.
struct WriterStatements {
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* find = nullptr;
  sqlite3_stmt* updateTags = nullptr;
  sqlite3_stmt* remove = nullptr;

  void finalize() {
    for (sqlite3_stmt** stmt : {&insert, &find, &updateTags, &remove}) {
      sqlite3_finalize(*stmt);
      *stmt = nullptr;
    }
  }
};

// Resets a statement for its next use when it goes out of scope.
struct ResetAfter {
  sqlite3_stmt* stmt;
  ~ResetAfter() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

}  // namespace

struct StoreState {
  std::string path;
  OpenMode mode = OpenMode::readWrite;
  StoreSettings settings;
  bool inMemory = false;
  int schemaVersion = 0;

  // The writing connection. The writer thread holds writerMutex while it runs a batch; an
  // in-memory store has no other connection, so its reads take the mutex too.
  sqlite3* writer = nullptr;
  std::mutex writerMutex;
  WriterStatements statements;

  // The queue of writes waiting for the writer thread.
  std::mutex queueMutex;
  std::condition_variable queued;    // a job was queued, or the store closes
  std::condition_variable answered;  // jobs were done
  std::deque<WriteJob*> queue;
  bool stopping = false;
  std::thread writerThread;

  // Pages in the write-ahead log after the last commit (written and read on the writer thread).
  int walPages = 0;

  // Read connections, opened as needed up to settings.readConnections.
  std::mutex poolMutex;
  std::condition_variable poolReturned;
  std::vector<sqlite3*> idleReaders;
  int openReaders = 0;
};

namespace {

// The ranking data of one search statement, computed on its first row.
struct RankData {
  std::vector<double> idf;          // per phrase of the query
  std::vector<double> frequencies;  // per phrase, of the current row
  double averageLength = 1;         // tokens per memory
};

void deleteRankData(void* data) { delete static_cast<RankData*>(data); }

// tolv_rank(memories_fts, n1, n2, ...): BM25 as FTS5's own bm25() computes it (k1 = 1.2,
// b = 0.75, the same floor of the idf), except that the number of memories holding phrase i of
// the query comes from the caller instead of from a walk over the phrase's whole list of
// memories, the part of bm25() that costs most for common words. ni >= 0 is that number; ni < 0
// says that the share -ni of all memories holds the phrase (an estimate). Lower is better.
void rankFunction(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int argc,
                  sqlite3_value** argv) {
  auto* data = static_cast<RankData*>(api->xGetAuxdata(fts, 0));
  if (data == nullptr) {
    sqlite3_int64 rows = 0;
    sqlite3_int64 tokens = 0;
    if (api->xRowCount(fts, &rows) != SQLITE_OK || api->xColumnTotalSize(fts, -1, &tokens) != SQLITE_OK) {
      sqlite3_result_error(result, "cannot rank", -1);
      return;
    }
    auto* made = new RankData;
    const int phrases = api->xPhraseCount(fts);
    const auto total = static_cast<double>(rows);
    for (int i = 0; i < phrases; ++i) {
      double holding = i < argc ? sqlite3_value_double(argv[i]) : 0;
      if (holding < 0) holding = -holding * total;
      const double idf = std::log((total - holding + 0.5) / (holding + 0.5));
      made->idf.push_back(idf <= 0 ? 1e-6 : idf);
    }
    made->frequencies.resize(made->idf.size());
    made->averageLength = rows > 0 && tokens > 0 ? static_cast<double>(tokens) / total : 1;
    if (api->xSetAuxdata(fts, made, deleteRankData) != SQLITE_OK) {  // it deleted `made`
      sqlite3_result_error_nomem(result);
      return;
    }
    data = made;
  }
  std::fill(data->frequencies.begin(), data->frequencies.end(), 0.0);
  int instances = 0;
  int rc = api->xInstCount(fts, &instances);
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0;
    int column = 0;
    int offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK && phrase >= 0 && static_cast<std::size_t>(phrase) < data->frequencies.size()) {
      data->frequencies[static_cast<std::size_t>(phrase)] += 1;
    }
  }
  int length = 0;
  if (rc == SQLITE_OK) rc = api->xColumnSize(fts, -1, &length);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(result, rc);
    return;
  }
  constexpr double k1 = 1.2;
  constexpr double b = 0.75;
  double score = 0;
  for (std::size_t i = 0; i < data->idf.size(); ++i) {
    const double f = data->frequencies[i];
    score += data->idf[i] * (f * (k1 + 1)) / (f + k1 * (1 - b + b * length / data->averageLength));
  }
  sqlite3_result_double(result, -score);
}

std::string registerRankFunction(sqlite3* db) {
  fts5_api* api = nullptr;
  Statement get;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &get.stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(get.stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(get.stmt);
  }
  if (api == nullptr || api->xCreateFunction(api, "tolv_rank", nullptr, rankFunction, nullptr) != SQLITE_OK) {
    return lastError(db, "cannot set up full-text ranking");
  }
  return {};
}

// Opens one connection with the settings every connection of the store shares.
std::string openConnection(const StoreState& state, int flags, sqlite3** out) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(state.path.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    std::string error = lastError(db, "cannot open database " + state.path);
    sqlite3_close(db);
    return error;
  }
  sqlite3_busy_timeout(db, state.settings.busyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);
  execute(db, kMapSize);
  execute(db, "PRAGMA temp_store = MEMORY");
  if (auto error = registerRankFunction(db); !error.empty()) {
    sqlite3_close(db);
    return error;
  }
  *out = db;
  return {};
}

std::string setSync(sqlite3* db, SyncSetting sync) {
  const char* sql = sync == SyncSetting::full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL";
  if (execute(db, sql) != SQLITE_OK) return lastError(db, "cannot set the sync level");
  return {};
}

// Fills the identity column of rows that have none: every row of a database from before the
// column existed, and rows another program wrote without it.
std::string fillIdentities(sqlite3* db) {
  Statement select;
  Statement update;
  if (sqlite3_prepare_v2(db, "SELECT id, server, project, content FROM memories WHERE identity IS NULL", -1, &select.stmt,
                         nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "UPDATE memories SET identity = ?1 WHERE id = ?2", -1, &update.stmt, nullptr) != SQLITE_OK) {
    return lastError(db, "cannot upgrade database");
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
    if (stepped != SQLITE_DONE) return lastError(db, "cannot upgrade database");
  }
  if (rc != SQLITE_DONE) return lastError(db, "cannot upgrade database");
  return {};
}

bool hasColumn(sqlite3* db, const char* table, const char* column) {
  Statement info;
  const std::string sql = std::string("SELECT 1 FROM pragma_table_info('") + table + "') WHERE name = '" + column + "'";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &info.stmt, nullptr) != SQLITE_OK) return false;
  return sqlite3_step(info.stmt) == SQLITE_ROW;
}

// Creates the tables of a new database, or brings an older one to kSchemaVersion, in one
// transaction. Rows already stored stay as they are, equal ones included.
std::string setUpSchema(sqlite3* db, const std::string& path) {
  const std::string what = "cannot set up database " + path;
  if (execute(db, "BEGIN IMMEDIATE") != SQLITE_OK) return lastError(db, what);
  const auto fail = [&](const std::string& error) {
    execute(db, "ROLLBACK");
    return error;
  };
  const std::int64_t version = queryInteger(db, "PRAGMA user_version");
  if (version > kSchemaVersion) {
    return fail(what + ": it was written by a newer version of tolv-memory-service (schema " + std::to_string(version) +
                ")");
  }
  const bool hadTable = queryInteger(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'memories'") == 1;
  if (execute(db, kCreateTable) != SQLITE_OK) return fail(lastError(db, what));
  if (hadTable && !hasColumn(db, "memories", "identity") &&
      execute(db, "ALTER TABLE memories ADD COLUMN identity INTEGER") != SQLITE_OK) {
    return fail(lastError(db, what));
  }
  const bool hadIndex = queryInteger(db, "SELECT count(*) FROM sqlite_master WHERE name = 'memories_fts'") == 1;
  if (execute(db, kCreateIndexes) != SQLITE_OK) return fail(lastError(db, what));
  if (!hadIndex && hadTable && execute(db, "INSERT INTO memories_fts(memories_fts) VALUES ('rebuild')") != SQLITE_OK) {
    return fail(lastError(db, what));
  }
  if (auto error = fillIdentities(db); !error.empty()) return fail(error);
  if (version != kSchemaVersion &&
      execute(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str()) != SQLITE_OK) {
    return fail(lastError(db, what));
  }
  if (execute(db, "COMMIT") != SQLITE_OK) return fail(lastError(db, what));
  return {};
}

std::string prepareWriterStatements(sqlite3* db, WriterStatements& s) {
  const struct {
    sqlite3_stmt** stmt;
    const char* sql;
  } kStatements[] = {
      {&s.insert,
       "INSERT INTO memories (server, type, content, tags, project, confidence, stored_at, identity)"
       " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"},
      {&s.find,
       "SELECT id, tags FROM memories WHERE identity = ?1 AND server = ?2 AND project IS ?3 AND content = ?4"
       " ORDER BY id LIMIT 1"},
      {&s.updateTags, "UPDATE memories SET tags = ?1 WHERE id = ?2"},
      {&s.remove, "DELETE FROM memories WHERE id = ?1"},
  };
  for (const auto& entry : kStatements) {
    if (sqlite3_prepare_v3(db, entry.sql, -1, SQLITE_PREPARE_PERSISTENT, entry.stmt, nullptr) != SQLITE_OK) {
      return lastError(db, "cannot prepare statements");
    }
  }
  return {};
}

// --- Writes, run by the writer thread --------------------------------------------------------

InsertResult runInsert(StoreState& state, const Memory& memory, const std::string& storedAt, std::int64_t identity) {
  InsertResult result;
  sqlite3_stmt* insert = state.statements.insert;
  ResetAfter reset{insert};
  const std::string tags = tagsToJson(memory.tags);
  int rc = bindText(insert, 1, memory.server);
  if (rc == SQLITE_OK) rc = bindText(insert, 2, memory.type);
  if (rc == SQLITE_OK) rc = bindText(insert, 3, memory.content);
  if (rc == SQLITE_OK) rc = bindText(insert, 4, tags);
  if (rc == SQLITE_OK) rc = bindOptional(insert, 5, memory.project);
  if (rc == SQLITE_OK) rc = sqlite3_bind_double(insert, 6, memory.confidence);
  if (rc == SQLITE_OK) rc = bindText(insert, 7, storedAt);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(insert, 8, identity);
  if (rc == SQLITE_OK) rc = sqlite3_step(insert);
  if (rc != SQLITE_DONE) {
    result.error = lastError(state.writer, "cannot store memory");
    return result;
  }
  result.id = sqlite3_last_insert_rowid(state.writer);
  return result;
}

InsertResult runRemember(StoreState& state, const Memory& memory, const std::string& storedAt) {
  InsertResult result;
  const std::int64_t identity = identityOf(memory.server, memory.project, memory.content);
  std::optional<std::int64_t> storedId;
  std::string storedTags;
  {
    sqlite3_stmt* find = state.statements.find;
    ResetAfter reset{find};
    int rc = sqlite3_bind_int64(find, 1, identity);
    if (rc == SQLITE_OK) rc = bindText(find, 2, memory.server);
    if (rc == SQLITE_OK) rc = bindOptional(find, 3, memory.project);
    if (rc == SQLITE_OK) rc = bindText(find, 4, memory.content);
    if (rc == SQLITE_OK) rc = sqlite3_step(find);
    if (rc == SQLITE_ROW) {
      storedId = sqlite3_column_int64(find, 0);
      storedTags = columnText(find, 1);
    } else if (rc != SQLITE_DONE) {
      result.error = lastError(state.writer, "cannot store memory");
      return result;
    }
  }
  if (!storedId) return runInsert(state, memory, storedAt, identity);

  result.id = *storedId;
  result.duplicate = true;
  // The new tags join the stored ones in their order; tags that are not a JSON array (written
  // by another program) are left alone.
  std::optional<std::vector<std::string>> tags = parseTags(storedTags);
  if (!tags) return result;
  bool added = false;
  for (const auto& tag : memory.tags) {
    if (std::find(tags->begin(), tags->end(), tag) == tags->end()) {
      tags->push_back(tag);
      added = true;
    }
  }
  if (!added) return result;
  sqlite3_stmt* update = state.statements.updateTags;
  ResetAfter reset{update};
  const std::string merged = tagsToJson(*tags);
  int rc = bindText(update, 1, merged);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(update, 2, *storedId);
  if (rc == SQLITE_OK) rc = sqlite3_step(update);
  if (rc != SQLITE_DONE) result.error = lastError(state.writer, "cannot store memory");
  return result;
}

ForgetResult runForget(StoreState& state, std::int64_t id) {
  ForgetResult result;
  sqlite3_stmt* remove = state.statements.remove;
  ResetAfter reset{remove};
  if (sqlite3_bind_int64(remove, 1, id) != SQLITE_OK || sqlite3_step(remove) != SQLITE_DONE) {
    result.error = lastError(state.writer, "cannot forget memory");
    return result;
  }
  result.found = sqlite3_changes(state.writer) > 0;
  return result;
}

void runJob(StoreState& state, WriteJob& job) {
  switch (job.kind) {
    case WriteJob::Kind::insert:
      job.inserted = runInsert(state, *job.memory, job.storedAt,
                               identityOf(job.memory->server, job.memory->project, job.memory->content));
      break;
    case WriteJob::Kind::remember: job.inserted = runRemember(state, *job.memory, job.storedAt); break;
    case WriteJob::Kind::forget: job.forgotten = runForget(state, job.id); break;
  }
}

std::string describeWriteFailure(sqlite3* db, int rc, const StoreSettings& settings) {
  if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) {
    return "cannot store memory: the database is locked by another program (waited " +
           std::to_string(settings.busyTimeoutMs) + " ms for its write lock)";
  }
  return lastError(db, "cannot store memory");
}

// Runs the jobs in one transaction: each in a savepoint of its own, so that one that fails
// leaves the others in; a failed commit fails them all.
void runBatch(StoreState& state, const std::vector<WriteJob*>& batch) {
  std::lock_guard lock(state.writerMutex);
  sqlite3* db = state.writer;
  const int begun = execute(db, "BEGIN IMMEDIATE");
  if (begun != SQLITE_OK) {
    const std::string error = describeWriteFailure(db, sqlite3_extended_errcode(db), state.settings);
    for (WriteJob* job : batch) job->error() = error;
    return;
  }
  for (WriteJob* job : batch) {
    if (execute(db, "SAVEPOINT item") != SQLITE_OK) {
      job->error() = lastError(db, "cannot store memory");
      continue;
    }
    runJob(state, *job);
    if (!job->error().empty()) execute(db, "ROLLBACK TO item");
    execute(db, "RELEASE item");
  }
  if (execute(db, "COMMIT") != SQLITE_OK) {
    const std::string error = lastError(db, "cannot commit");
    if (sqlite3_get_autocommit(db) == 0) execute(db, "ROLLBACK");
    for (WriteJob* job : batch) {
      if (job->error().empty()) job->error() = error;
      job->inserted.id = 0;
      job->inserted.duplicate = false;
      job->forgotten.found = false;
    }
  }
}

void writerLoop(StoreState& state) {
  std::vector<WriteJob*> batch;
  for (;;) {
    batch.clear();
    {
      std::unique_lock lock(state.queueMutex);
      state.queued.wait(lock, [&] { return state.stopping || !state.queue.empty(); });
      if (state.queue.empty()) return;  // stopping, and every queued job is answered
      while (!state.queue.empty() && batch.size() < kMaxBatch) {
        batch.push_back(state.queue.front());
        state.queue.pop_front();
      }
    }
    runBatch(state, batch);
    {
      std::lock_guard lock(state.queueMutex);
      for (WriteJob* job : batch) job->done = true;
    }
    state.answered.notify_all();
    // The log is copied into the database after the answers, while new calls gather for the
    // next batch. PASSIVE: it copies what no reader still needs and never waits for readers;
    // the rest is copied next time.
    if (state.walPages >= kCheckpointPages) {
      std::lock_guard lock(state.writerMutex);
      sqlite3_wal_checkpoint_v2(state.writer, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      state.walPages = 0;
    }
  }
}

// Queues `job` for the writer thread and waits until it is committed (or failed).
void submit(Store& store, WriteJob& job) {
  StoreState* state = store.state.get();
  if (state == nullptr) {
    job.error() = "store is not open";
    return;
  }
  if (state->mode == OpenMode::readOnly) {
    job.error() = "store is open read-only";
    return;
  }
  std::unique_lock lock(state->queueMutex);
  if (state->stopping) {
    job.error() = "store is closing";
    return;
  }
  state->queue.push_back(&job);
  state->queued.notify_one();
  state->answered.wait(lock, [&] { return job.done; });
}

// Called by SQLite on the writer thread after each commit.
int onWalCommit(void* context, sqlite3*, const char*, int pages) {
  static_cast<StoreState*>(context)->walPages = pages;
  return SQLITE_OK;
}

// --- Reads --------------------------------------------------------------------------------------

// Runs `read` on a free read connection (the only connection of an in-memory store); returns
// its error, or the error of opening a connection.
std::string withReader(Store& store, const std::function<std::string(sqlite3*)>& read) {
  StoreState* state = store.state.get();
  if (state == nullptr) return "store is not open";
  if (state->inMemory) {
    std::lock_guard lock(state->writerMutex);
    return read(state->writer);
  }
  sqlite3* db = nullptr;
  {
    std::unique_lock lock(state->poolMutex);
    state->poolReturned.wait(lock, [&] {
      return !state->idleReaders.empty() || state->openReaders < std::max(1, state->settings.readConnections);
    });
    if (!state->idleReaders.empty()) {
      db = state->idleReaders.back();
      state->idleReaders.pop_back();
    } else {
      ++state->openReaders;
    }
  }
  if (db == nullptr) {
    if (auto error = openConnection(*state, SQLITE_OPEN_READONLY, &db); !error.empty()) {
      {
        std::lock_guard lock(state->poolMutex);
        --state->openReaders;
      }
      state->poolReturned.notify_one();
      return error;
    }
  }
  std::string error = read(db);
  {
    std::lock_guard lock(state->poolMutex);
    state->idleReaders.push_back(db);
  }
  state->poolReturned.notify_one();
  return error;
}

// English words too common to tell memories apart. A query drops them unless it holds nothing
// else: "how do we deploy the shop" searches for "deploy" and "shop", and does not score
// (or mark) every memory that says "the".
constexpr std::array<std::string_view, 58> kStopWords = {
    "a",     "an",   "and",   "are",  "as",    "at",    "be",   "been",  "but",   "by",    "can",   "did",
    "do",    "does", "for",   "from", "had",   "has",   "have", "how",   "i",     "if",    "in",    "into",
    "is",    "it",   "its",   "me",   "my",    "of",    "on",   "or",    "our",   "so",    "than",  "that",
    "the",   "their", "them", "then", "there", "these", "they", "this",  "those", "to",    "us",    "was",
    "we",    "were", "what",  "when", "where", "which", "who",  "why",   "with",  "you"};

bool isStopWord(const std::string& word) {
  if (word.size() > 5) return false;
  std::string lower = word;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(kStopWords.begin(), kStopWords.end(), lower) != kStopWords.end();
}

// The words of `text` to search for, each once: runs of ASCII letters and digits (bytes of
// other characters stay in the word; FTS5's tokenizer splits them further), common English
// words left out when there are others.
std::vector<std::string> queryWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  const auto flush = [&] {
    if (!word.empty() && words.size() < kMaxQueryWords && std::find(words.begin(), words.end(), word) == words.end()) {
      words.push_back(word);
    }
    word.clear();
  };
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      word += c;
    } else {
      flush();
    }
  }
  flush();
  if (!std::all_of(words.begin(), words.end(), isStopWord)) {
    words.erase(std::remove_if(words.begin(), words.end(), isStopWord), words.end());
  }
  return words;
}

// A word quoted as an FTS5 phrase, so that nothing in it is read as query syntax.
std::string phraseOf(const std::string& word) {
  std::string phrase = "\"";
  for (const char c : word) {
    if (c == '"') phrase += '"';
    phrase += c;
  }
  return phrase + '"';
}

// A word of a query and the newest memories holding it, as far as a search looks.
struct QueryWord {
  std::string phrase;
  std::vector<std::int64_t> newest;  // ids of up to bound + 1 memories holding it, newest first
};

// How one ranking pass weighs a word: the memories holding it (>= 0) or, as an estimate, minus
// the share of all memories that hold it (see rankFunction).
struct RankedWord {
  const QueryWord* word;
  double holding;
};

std::string orOf(const std::vector<RankedWord>& words) {
  std::string expression;
  for (const auto& w : words) {
    if (!expression.empty()) expression += " OR ";
    expression += w.word->phrase;
  }
  return expression;
}

struct RankedId {
  std::int64_t id;
  double score;
};

// The best `limit` memories (newest first among equal scores) that hold one of `words`, have an
// id of at least `minId` and pass the filter, leaving out those in `skip`; scores from
// rankFunction. Only the id and the score are computed per memory.
std::string rankMemories(sqlite3* db, const SearchFilter& filter, const std::string& tagsJson,
                         const std::vector<RankedWord>& words, std::int64_t minId, const std::vector<RankedId>& skip,
                         std::vector<RankedId>& out) {
  std::string sql = "SELECT memories_fts.rowid, tolv_rank(memories_fts";
  for (std::size_t i = 0; i < words.size(); ++i) sql += ", ?" + std::to_string(10 + i);
  // The table is read only for a filter (each memory's row is a lookup), tags are compared
  // only when asked for, and a row whose tags are not JSON has none.
  const bool filtered = filter.project || filter.type || !filter.tags.empty();
  sql += ") AS score FROM memories_fts";
  if (filtered) sql += " JOIN memories AS m ON m.id = memories_fts.rowid";
  sql += " WHERE memories_fts MATCH ?1 AND memories_fts.rowid >= ?6";
  if (filtered) {
    sql +=
        " AND (?2 IS NULL OR m.project = ?2) AND (?3 IS NULL OR m.type = ?3)"
        " AND (?4 = '[]' OR NOT EXISTS (SELECT 1 FROM json_each(?4) AS wanted WHERE wanted.value NOT IN"
        " (SELECT value FROM json_each(CASE WHEN json_valid(m.tags) THEN m.tags ELSE '[]' END))))";
  }
  sql += " ORDER BY score, memories_fts.rowid DESC LIMIT ?5";
  Statement select;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &select.stmt, nullptr) != SQLITE_OK) return lastError(db, "cannot search");
  const std::string match = orOf(words);
  int rc = bindText(select.stmt, 1, match);
  if (rc == SQLITE_OK && filtered) rc = bindOptional(select.stmt, 2, filter.project);
  if (rc == SQLITE_OK && filtered) rc = bindOptional(select.stmt, 3, filter.type);
  if (rc == SQLITE_OK && filtered) rc = bindText(select.stmt, 4, tagsJson);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(select.stmt, 5, static_cast<std::int64_t>(filter.limit) + static_cast<std::int64_t>(skip.size()));
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(select.stmt, 6, minId);
  for (std::size_t i = 0; rc == SQLITE_OK && i < words.size(); ++i) {
    rc = sqlite3_bind_double(select.stmt, static_cast<int>(10 + i), words[i].holding);
  }
  if (rc != SQLITE_OK) return lastError(db, "cannot search");
  while (out.size() < static_cast<std::size_t>(filter.limit) && (rc = sqlite3_step(select.stmt)) == SQLITE_ROW) {
    const std::int64_t id = sqlite3_column_int64(select.stmt, 0);
    if (std::any_of(skip.begin(), skip.end(), [&](const RankedId& r) { return r.id == id; })) continue;
    out.push_back({id, sqlite3_column_double(select.stmt, 1)});
  }
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return lastError(db, "cannot search");
  return {};
}

}  // namespace

Store::Store() = default;

Store::~Store() { closeStore(*this); }

std::string openStore(Store& store, const std::string& path, OpenMode mode, const StoreSettings& settings) {
  if (store.state != nullptr) return "store is already open";
  auto state = std::make_unique<StoreState>();
  state->path = path;
  state->mode = mode;
  state->settings = settings;
  state->inMemory = isInMemoryPath(path);

  if (mode == OpenMode::readOnly) {
    // One connection checks the file now; it becomes the first of the read pool.
    sqlite3* db = nullptr;
    if (auto error = openConnection(*state, SQLITE_OPEN_READONLY, &db); !error.empty()) return error;
    sqlite3_stmt* check = nullptr;
    const int rc = sqlite3_prepare_v2(db, "SELECT 1 FROM memories LIMIT 0", -1, &check, nullptr);
    sqlite3_finalize(check);
    if (rc != SQLITE_OK) {
      std::string error = lastError(db, "cannot read database " + path);
      sqlite3_close(db);
      return error;
    }
    state->schemaVersion = static_cast<int>(queryInteger(db, "PRAGMA user_version"));
    if (state->inMemory) {
      state->writer = db;
    } else {
      state->idleReaders.push_back(db);
      state->openReaders = 1;
    }
    store.state = std::move(state);
    return {};
  }

  if (!state->inMemory) prepareFileMode(path);
  sqlite3* db = nullptr;
  if (auto error = openConnection(*state, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &db); !error.empty()) return error;
  state->writer = db;
  const auto fail = [&](std::string error) {
    state->statements.finalize();
    sqlite3_close(state->writer);
    state->writer = nullptr;
    return error;
  };
  if (!state->inMemory) {
    Statement journal;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode = WAL", -1, &journal.stmt, nullptr) != SQLITE_OK ||
        sqlite3_step(journal.stmt) != SQLITE_ROW || columnText(journal.stmt, 0) != "wal") {
      return fail(lastError(db, "cannot switch database " + path + " to write-ahead logging"));
    }
    if (auto error = setSync(db, settings.sync); !error.empty()) return fail(error);
    execute(db, kJournalSizeLimit);
  }
  if (auto error = setUpSchema(db, path); !error.empty()) return fail(error);
  if (auto error = prepareWriterStatements(db, state->statements); !error.empty()) return fail(error);
  state->schemaVersion = kSchemaVersion;

  if (!state->inMemory) {
    // Commits do not checkpoint themselves; the writer thread does it after answering them.
    sqlite3_wal_autocheckpoint(db, 0);
    sqlite3_wal_hook(db, onWalCommit, state.get());
  }
  state->writerThread = std::thread(writerLoop, std::ref(*state));
  store.state = std::move(state);
  return {};
}

void closeStore(Store& store) {
  StoreState* state = store.state.get();
  if (state == nullptr) return;
  {
    std::lock_guard lock(state->queueMutex);
    state->stopping = true;
  }
  state->queued.notify_all();
  if (state->writerThread.joinable()) state->writerThread.join();
  {
    // Reads still running finish first.
    std::unique_lock lock(state->poolMutex);
    state->poolReturned.wait(lock, [&] { return static_cast<int>(state->idleReaders.size()) == state->openReaders; });
    for (sqlite3* reader : state->idleReaders) sqlite3_close(reader);
    state->idleReaders.clear();
    state->openReaders = 0;
  }
  state->statements.finalize();
  sqlite3_close(state->writer);
  store.state.reset();
}

InsertResult insertMemory(Store& store, const Memory& memory, const std::string& storedAt) {
  WriteJob job;
  job.kind = WriteJob::Kind::insert;
  job.memory = &memory;
  job.storedAt = storedAt;
  submit(store, job);
  return job.inserted;
}

InsertResult rememberMemory(Store& store, const Memory& memory) {
  WriteJob job;
  job.kind = WriteJob::Kind::remember;
  job.memory = &memory;
  job.storedAt = currentTimestamp();
  submit(store, job);
  return job.inserted;
}

ForgetResult forgetMemory(Store& store, std::int64_t id) {
  WriteJob job;
  job.kind = WriteJob::Kind::forget;
  job.id = id;
  submit(store, job);
  return job.forgotten;
}

ListResult listMemories(Store& store, const ListFilter& filter) {
  ListResult result;
  result.error = withReader(store, [&](sqlite3* db) -> std::string {
    Statement select;
    const std::string sql = std::string("SELECT ") + kRowColumns +
                            " FROM memories WHERE (?1 IS NULL OR project = ?1) AND (?2 IS NULL OR type = ?2)"
                            " ORDER BY id DESC LIMIT ?3";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &select.stmt, nullptr) != SQLITE_OK) {
      return lastError(db, "cannot list memories");
    }
    int rc = bindOptional(select.stmt, 1, filter.project);
    if (rc == SQLITE_OK) rc = bindOptional(select.stmt, 2, filter.type);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int(select.stmt, 3, filter.limit);
    if (rc != SQLITE_OK) return lastError(db, "cannot list memories");
    while ((rc = sqlite3_step(select.stmt)) == SQLITE_ROW) result.memories.push_back(readRow(select.stmt, 0));
    if (rc != SQLITE_DONE) {
      result.memories.clear();
      return lastError(db, "cannot list memories");
    }
    return {};
  });
  return result;
}

GetResult getMemory(Store& store, std::int64_t id) {
  GetResult result;
  result.error = withReader(store, [&](sqlite3* db) -> std::string {
    Statement select;
    const std::string sql = std::string("SELECT ") + kRowColumns + " FROM memories WHERE id = ?1";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &select.stmt, nullptr) != SQLITE_OK ||
        sqlite3_bind_int64(select.stmt, 1, id) != SQLITE_OK) {
      return lastError(db, "cannot read memory");
    }
    const int rc = sqlite3_step(select.stmt);
    if (rc == SQLITE_ROW) {
      result.memory = readRow(select.stmt, 0);
    } else if (rc != SQLITE_DONE) {
      return lastError(db, "cannot read memory");
    }
    return {};
  });
  return result;
}

SearchResult searchMemories(Store& store, const SearchFilter& filter) {
  SearchResult result;
  if (store.state == nullptr) {
    result.error = "store is not open";
    return result;
  }
  if (store.state->schemaVersion < kSchemaVersion) {
    result.error =
        "cannot search: the database has no full-text index yet; start tolv-memory-service on it once to build it";
    return result;
  }
  std::vector<QueryWord> words;
  for (const auto& word : queryWords(filter.query)) words.push_back({phraseOf(word), {}});
  if (words.empty() || filter.limit <= 0) return result;
  const std::int64_t bound = std::max(1, store.state->settings.searchRankBound);
  const std::string tagsJson = tagsToJson(filter.tags);
  result.error = withReader(store, [&](sqlite3* db) -> std::string {
    // One read transaction sees one state of the memories throughout; rolling it back empties
    // the snippet index again.
    if (execute(db, kCreateSnippetIndex) != SQLITE_OK || execute(db, "BEGIN") != SQLITE_OK) {
      return lastError(db, "cannot search");
    }
    struct RollBack {
      sqlite3* db;
      ~RollBack() { execute(db, "ROLLBACK"); }
    } rollBack{db};
    // How many memories hold each word, up to bound + 1: a walk down the word's list of
    // memories from the newest, without ranking any. With a filter only the memories that pass
    // it count, so that the bound never hides the memories asked for behind newer ones of other
    // projects, types or tags; the walk then reads each memory's row, and may go further down.
    const bool filtered = filter.project || filter.type || !filter.tags.empty();
    {
      Statement probe;
      const char* probeSql =
          filtered ? "SELECT memories_fts.rowid FROM memories_fts JOIN memories AS m ON m.id = memories_fts.rowid"
                     " WHERE memories_fts MATCH ?1"
                     " AND (?3 IS NULL OR m.project = ?3) AND (?4 IS NULL OR m.type = ?4)"
                     " AND (?5 = '[]' OR NOT EXISTS (SELECT 1 FROM json_each(?5) AS wanted WHERE wanted.value NOT IN"
                     " (SELECT value FROM json_each(CASE WHEN json_valid(m.tags) THEN m.tags ELSE '[]' END))))"
                     " ORDER BY memories_fts.rowid DESC LIMIT ?2"
                   : "SELECT rowid FROM memories_fts WHERE memories_fts MATCH ?1 ORDER BY rowid DESC LIMIT ?2";
      if (sqlite3_prepare_v2(db, probeSql, -1, &probe.stmt, nullptr) != SQLITE_OK) {
        return lastError(db, "cannot search");
      }
      for (auto& word : words) {
        ResetAfter reset{probe.stmt};
        int bindRc = bindText(probe.stmt, 1, word.phrase);
        if (bindRc == SQLITE_OK) bindRc = sqlite3_bind_int64(probe.stmt, 2, bound + 1);
        if (bindRc == SQLITE_OK && filtered) bindRc = bindOptional(probe.stmt, 3, filter.project);
        if (bindRc == SQLITE_OK && filtered) bindRc = bindOptional(probe.stmt, 4, filter.type);
        if (bindRc == SQLITE_OK && filtered) bindRc = bindText(probe.stmt, 5, tagsJson);
        if (bindRc != SQLITE_OK) {
          return lastError(db, "cannot search");
        }
        int rc = SQLITE_OK;
        while ((rc = sqlite3_step(probe.stmt)) == SQLITE_ROW) word.newest.push_back(sqlite3_column_int64(probe.stmt, 0));
        if (rc != SQLITE_DONE) return lastError(db, "cannot search");
      }
    }
    // A word no memory holds (or one with no token at all) takes no part.
    words.erase(std::remove_if(words.begin(), words.end(), [](const QueryWord& w) { return w.newest.empty(); }),
                words.end());
    if (words.empty()) return {};
    const auto isRare = [&](const QueryWord& w) { return static_cast<std::int64_t>(w.newest.size()) <= bound; };

    // Every memory holding a rare word is ranked, by the rare words, with exact counts.
    std::vector<RankedId> ranked;
    std::vector<RankedWord> rare;
    for (const auto& w : words) {
      if (isRare(w)) rare.push_back({&w, static_cast<double>(w.newest.size())});
    }
    if (!rare.empty()) {
      if (auto error = rankMemories(db, filter, tagsJson, rare, 0, {}, ranked); !error.empty()) return error;
    }
    // Common words, or too few hits: the newest `bound` memories holding any word are ranked by
    // all words; a common word's count is estimated from its share of that window.
    if (rare.size() < words.size() && ranked.size() < static_cast<std::size_t>(filter.limit)) {
      std::vector<std::int64_t> newest;
      for (const auto& w : words) newest.insert(newest.end(), w.newest.begin(), w.newest.end());
      std::sort(newest.begin(), newest.end(), std::greater<>());
      newest.erase(std::unique(newest.begin(), newest.end()), newest.end());
      // Each word's list reaches past the window, so the window holds exactly `bound` memories.
      const std::int64_t minId = newest[static_cast<std::size_t>(bound) - 1];
      const std::int64_t maxId = queryInteger(db, "SELECT max(id) FROM memories");
      const double span = static_cast<double>(std::max<std::int64_t>(1, maxId - minId + 1));
      std::vector<RankedWord> all;
      for (const auto& w : words) {
        if (isRare(w)) {
          all.push_back({&w, static_cast<double>(w.newest.size())});
        } else {
          const auto inWindow = std::count_if(w.newest.begin(), w.newest.end(), [&](std::int64_t id) { return id >= minId; });
          all.push_back({&w, -static_cast<double>(inWindow) / span});
        }
      }
      const std::vector<RankedId> found = ranked;
      if (auto error = rankMemories(db, filter, tagsJson, all, minId, found, ranked); !error.empty()) return error;
    }

    // The rows and snippets of the answer only. The snippets come from a small index of the
    // answer's memories on this connection (same tokenizer, so the same snippets): a lookup of
    // each memory in the large index would cost a seek per word and segment.
    Statement row;
    if (sqlite3_prepare_v2(db, "SELECT id, server, type, content, tags, project, confidence, stored_at FROM memories WHERE id = ?1",
                           -1, &row.stmt, nullptr) != SQLITE_OK) {
      return lastError(db, "cannot search");
    }
    for (const auto& r : ranked) {
      ResetAfter reset{row.stmt};
      if (sqlite3_bind_int64(row.stmt, 1, r.id) != SQLITE_OK) return lastError(db, "cannot search");
      const int rc = sqlite3_step(row.stmt);
      if (rc == SQLITE_DONE) continue;  // another program changed the row without the index
      if (rc != SQLITE_ROW) {
        result.hits.clear();
        return lastError(db, "cannot search");
      }
      SearchHit hit;
      hit.row = readRow(row.stmt, 0);
      hit.score = r.score;
      result.hits.push_back(std::move(hit));
    }
    if (result.hits.empty()) return {};
    {
      Statement insert;
      if (sqlite3_prepare_v2(db, "INSERT INTO temp.search_hits (rowid, content) VALUES (?1, ?2)", -1, &insert.stmt, nullptr) !=
          SQLITE_OK) {
        result.hits.clear();
        return lastError(db, "cannot search");
      }
      for (const auto& hit : result.hits) {
        ResetAfter reset{insert.stmt};
        if (sqlite3_bind_int64(insert.stmt, 1, hit.row.id) != SQLITE_OK ||
            bindText(insert.stmt, 2, hit.row.memory.content) != SQLITE_OK || sqlite3_step(insert.stmt) != SQLITE_DONE) {
          result.hits.clear();
          return lastError(db, "cannot search");
        }
      }
    }
    std::vector<RankedWord> all;
    for (const auto& w : words) all.push_back({&w, 0});
    const std::string match = orOf(all);
    Statement snippets;
    if (sqlite3_prepare_v2(db,
                           "SELECT rowid, snippet(search_hits, 0, '**', '**', '\xE2\x80\xA6', 24) FROM temp.search_hits"
                           " WHERE search_hits MATCH ?1",
                           -1, &snippets.stmt, nullptr) != SQLITE_OK ||
        bindText(snippets.stmt, 1, match) != SQLITE_OK) {
      result.hits.clear();
      return lastError(db, "cannot search");
    }
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(snippets.stmt)) == SQLITE_ROW) {
      const std::int64_t id = sqlite3_column_int64(snippets.stmt, 0);
      for (auto& hit : result.hits) {
        if (hit.row.id == id) hit.snippet = columnText(snippets.stmt, 1);
      }
    }
    if (rc != SQLITE_DONE) {
      result.hits.clear();
      return lastError(db, "cannot search");
    }
    return {};
  });
  return result;
}

}  // namespace service
