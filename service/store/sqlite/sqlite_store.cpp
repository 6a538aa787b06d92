// The SQLite store's opening and closing, the calls that write through the writer thread, reads
// by id and listings, and the pool of read connections they read on.
#include "service/store/sqlite/sqlite_store.h"

#include <atomic>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "service/core/clock.h"
#include "service/core/text.h"

namespace service::sqlite {

SqliteStore::SqliteStore(const std::string& path, OpenMode mode, const StoreSettings& settings)
    : path_(path), mode_(mode), settings_(settings), inMemory_(isInMemoryPath(path)) {
  struct stat file{};
  const std::int64_t bytes = !inMemory_ && ::stat(path.c_str(), &file) == 0 ? file.st_size : 0;
  // The readers, the writer and the connection of members' writes.
  const int connections = std::max(1, settings.readConnections) + 2;
  mapSizeSql_ = "PRAGMA mmap_size = " + std::to_string(mapSizeFor(bytes, connections));
}

SqliteStore::~SqliteStore() { close(); }

std::string SqliteStore::open(const std::string& path, OpenMode mode, const StoreSettings& settings,
                              std::unique_ptr<StoreBackend>& out) {
  // SQLite counts the memory it allocates under one mutex of the whole process unless told not
  // to, and a search allocates often: 16 searches at once took about as long as 16 one after
  // the other. Only possible before SQLite's first use in the process (else a no-op).
  static const int unmetered = [] { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); }();
  (void)unmetered;
  std::unique_ptr<SqliteStore> store(new SqliteStore(path, mode, settings));
  if (auto error = mode == OpenMode::readOnly ? store->openReadOnly() : store->openReadWrite(); !error.empty()) {
    return error;
  }
  out = std::move(store);
  return {};
}

// Until open returns, the store is this thread's alone (its threads start last): no lock is
// needed.
std::string SqliteStore::openReadOnly() NO_THREAD_SAFETY_ANALYSIS {
  // One connection checks the file now; it becomes the first of the read pool.
  sqlite3* db = nullptr;
  if (auto error = openConnection(SQLITE_OPEN_READONLY, &db); !error.empty()) return error;
  sqlite3_stmt* check = nullptr;
  const int rc = sqlite3_prepare_v2(db, "SELECT 1 FROM memories LIMIT 0", -1, &check, nullptr);
  sqlite3_finalize(check);
  if (rc != SQLITE_OK) {
    std::string error = lastMessage(db, "cannot read database " + path_);
    sqlite3_close(db);
    return error;
  }
  schemaVersion_ = static_cast<int>(queryInteger(db, "PRAGMA user_version"));
  if (inMemory_) {
    writer_ = db;
  } else {
    idleReaders_.push_back(db);
    openReaders_ = 1;
  }
  return {};
}

std::string SqliteStore::openReadWrite() NO_THREAD_SAFETY_ANALYSIS {
  if (!inMemory_) {
    if (auto error = guardFiles(path_); !error.empty()) return error;
    if (auto error = checkWalBelongs(); !error.empty()) return error;
  }
  bool setId = false;
  if (auto error = checkDatabaseIsOurs(setId); !error.empty()) return error;
  sqlite3* db = nullptr;
  const int openFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | (inMemory_ ? 0 : SQLITE_OPEN_NOFOLLOW);
  if (auto error = openConnection(openFlags, &db); !error.empty()) return error;
  writer_ = db;
  if (!inMemory_) dbIdentity_ = identityOfPath(path_);
  // A store that fails to open lets go of what it opened when it goes (close, from the
  // destructor): no thread runs yet.
  // Nothing is written to a file before it is known to be this service's.
  if (setId) {
    if (auto error = claimDatabase(db, path_); !error.empty()) return error;
  }
  if (!inMemory_) {
    Statement journal;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode = WAL", -1, &journal.stmt, nullptr) != SQLITE_OK ||
        sqlite3_step(journal.stmt) != SQLITE_ROW || columnText(journal.stmt, 0) != "wal") {
      return lastMessage(db, "cannot switch database " + path_ + " to write-ahead logging");
    }
    if (auto error = setSync(db, settings_.sync); !error.empty()) return error;
    execute(db, kJournalSizeLimit);
  }
  if (auto error = setUpSchema(db, path_); !error.empty()) return error;
  if (auto error = prepareWriterStatements(db, statements_); !error.empty()) return error;
  schemaVersion_ = kSchemaVersion;

  if (!inMemory_) {
    walIdentity_ = identityOfPath(path_ + "-wal");
    if (settings_.sync == SyncSetting::full && walIdentity_.known) {
      if (auto error = openLogForSync(); !error.empty()) return error;
      // The writer syncs the log itself after each commit (writer.cpp); SQLite's NORMAL still
      // syncs it before each checkpoint and the database after.
      if (auto error = setSync(db, SyncSetting::normal); !error.empty()) return error;
    }
    // One read connection is opened with the file, so that reads go on should the path later
    // name another file.
    sqlite3* reader = nullptr;
    if (auto error = openConnection(SQLITE_OPEN_READONLY, &reader); !error.empty()) return error;
    queryInteger(reader, "SELECT count(*) FROM sqlite_master");  // opens its log now, by the path as it is
    idleReaders_.push_back(reader);
    openReaders_ = 1;
    // Commits do not checkpoint themselves; the writer thread does it after answering them.
    sqlite3_wal_autocheckpoint(db, 0);
    sqlite3_wal_hook(db, onWalCommit, this);
  }
  writerThread_ = std::thread([this] { writerLoop(); });
  if (walSync_ >= 0) syncThread_ = std::thread([this] { syncerLoop(); });
  return {};
}

void SqliteStore::close() {
  {
    MutexLock lock(queueMutex_);
    stopping_ = true;
    while (committingHere_ > 0) hereDone_.wait(lock);
  }
  queued_.notifyAll();
  if (writerThread_.joinable()) writerThread_.join();
  closeSessionWriter();
  // Then the batches the writer committed last are synced and answered.
  {
    MutexLock lock(syncMutex_);
    syncStopping_ = true;
  }
  syncWanted_.notifyAll();
  if (syncThread_.joinable()) syncThread_.join();
  {
    // Reads still running finish first.
    MutexLock lock(poolMutex_);
    while (static_cast<int>(idleReaders_.size()) != openReaders_) poolReturned_.wait(lock);
    for (sqlite3* reader : idleReaders_) sqlite3_close(reader);
    idleReaders_.clear();
    openReaders_ = 0;
  }
  {
    MutexLock lock(writerMutex_);
    statements_.finalize();
    sqlite3_close(writer_);
    writer_ = nullptr;
  }
  if (walSync_ >= 0) ::close(walSync_);
  walSync_ = -1;
}

StoreError SqliteStore::withReader(const std::function<StoreError(sqlite3*)>& read) {
  if (inMemory_) {
    MutexLock lock(writerMutex_);
    if (writer_ == nullptr) return storeNotOpen();
    return read(writer_);
  }
  sqlite3* db = nullptr;
  {
    MutexLock lock(poolMutex_);
    // Once the path names another file, no connection is opened on it: the ones open read on.
    while (idleReaders_.empty() &&
           (openReaders_ >= std::max(1, settings_.readConnections) || (filesLost_ && openReaders_ > 0))) {
      poolReturned_.wait(lock);
    }
    if (!idleReaders_.empty()) {
      db = idleReaders_.back();
      idleReaders_.pop_back();
    } else {
      ++openReaders_;
    }
  }
  if (db == nullptr) {
    if (auto error = openConnection(SQLITE_OPEN_READONLY, &db); !error.empty()) {
      {
        MutexLock lock(poolMutex_);
        --openReaders_;
      }
      poolReturned_.notifyOne();
      // The answer goes to clients: it says what failed without the file's path.
      const std::string named = "cannot open database " + path_;
      if (error.rfind(named, 0) == 0) error = "cannot open the database" + error.substr(named.size());
      return {StoreCode::failed, error};
    }
  }
  StoreError error = read(db);
  {
    MutexLock lock(poolMutex_);
    idleReaders_.push_back(db);
  }
  poolReturned_.notifyOne();
  return error;
}

std::size_t SqliteStore::unanswered() {
  MutexLock lock(queueMutex_);
  return unanswered_;
}

InsertResult SqliteStore::insert(const Memory& memory, const std::string& storedAt) {
  return submitMemory(WriteJob::Kind::insert, memory, storedAt);
}

InsertResult SqliteStore::remember(const Memory& memory) {
  return submitMemory(WriteJob::Kind::remember, memory, currentTimestamp());
}

InsertResult SqliteStore::rememberAt(const Memory& memory, const std::string& storedAt) {
  return submitMemory(WriteJob::Kind::remember, memory, storedAt);
}

std::vector<InsertResult> SqliteStore::rememberManyAt(const std::vector<TimedMemory>& memories) {
  const std::string now = currentTimestamp();
  std::vector<WriteJob> jobs(memories.size());
  for (std::size_t i = 0; i < memories.size(); ++i) {
    jobs[i].kind = WriteJob::Kind::remember;
    jobs[i].memory = &memories[i].memory;
    jobs[i].storedAt = memories[i].storedAt.empty() ? now : memories[i].storedAt;
  }
  submitAll(jobs);
  std::vector<InsertResult> results;
  results.reserve(jobs.size());
  for (const WriteJob& job : jobs) results.push_back(job.inserted);
  return results;
}

namespace {

// A detached write of `kind`, pointing to what it owns.
DetachedWrite* detachedWrite(WriteJob::Kind kind) {
  auto* write = new DetachedWrite;
  write->job.kind = kind;
  write->job.memory = &write->memory;
  write->job.change = &write->change;
  write->job.detached = write;
  return write;
}

}  // namespace

void SqliteStore::rememberThen(Memory memory, std::function<void(InsertResult)> done, WriteOn where) {
  DetachedWrite* write = detachedWrite(WriteJob::Kind::remember);
  write->memory = std::move(memory);
  write->remembered = std::move(done);
  write->job.storedAt = currentTimestamp();
  if (where == WriteOn::hereIfIdle && commitHere(write)) return;
  submitDetached(write);
}

void SqliteStore::rememberManyAtThen(std::vector<TimedMemory> memories,
                                     std::function<void(std::vector<InsertResult>)> done) {
  // One detached write a memory, queued in order (so an equal one earlier in the list counts as
  // stored, as in rememberManyAt); the last of them to be answered gives every result.
  struct Batch {
    std::vector<InsertResult> results;
    std::atomic<std::size_t> left{0};
    std::function<void(std::vector<InsertResult>)> done;
  };
  if (memories.empty()) {
    done({});
    return;
  }
  auto batch = std::make_shared<Batch>();
  batch->results.resize(memories.size());
  batch->left = memories.size();
  batch->done = std::move(done);
  const std::string now = currentTimestamp();
  for (std::size_t i = 0; i < memories.size(); ++i) {
    DetachedWrite* write = detachedWrite(WriteJob::Kind::remember);
    write->memory = std::move(memories[i].memory);
    write->job.storedAt = memories[i].storedAt.empty() ? now : std::move(memories[i].storedAt);
    write->remembered = [batch, i](InsertResult result) {
      batch->results[i] = std::move(result);
      if (batch->left.fetch_sub(1) == 1) batch->done(std::move(batch->results));
    };
    submitDetached(write);
  }
}

void SqliteStore::forgetThen(std::int64_t id, const Viewer& viewer, std::function<void(ForgetResult)> done) {
  DetachedWrite* write = detachedWrite(WriteJob::Kind::forget);
  write->job.id = id;
  write->job.viewer = viewer;
  write->forgotten = std::move(done);
  submitDetached(write);
}

void SqliteStore::updateThen(std::int64_t id, MemoryChange change, const Viewer& viewer,
                             std::function<void(UpdateResult)> done) {
  DetachedWrite* write = detachedWrite(WriteJob::Kind::update);
  write->job.id = id;
  write->job.viewer = viewer;
  write->change = std::move(change);
  write->updated = std::move(done);
  submitDetached(write);
}

void SqliteStore::restoreThen(std::int64_t id, const Viewer& viewer, std::function<void(RestoreResult)> done) {
  DetachedWrite* write = detachedWrite(WriteJob::Kind::restore);
  write->job.id = id;
  write->job.viewer = viewer;
  write->restored = std::move(done);
  submitDetached(write);
}

void SqliteStore::mirrorThen(std::vector<MirrorFile> files, std::function<void(MirrorResult)> done) {
  DetachedWrite* write = detachedWrite(WriteJob::Kind::mirror);
  write->files = std::move(files);
  write->job.files = &write->files;
  write->mirrored = std::move(done);
  submitDetached(write);
}

RevisionsResult SqliteStore::revisions(std::int64_t id, int limit, const Viewer& viewer) {
  RevisionsResult result;
  result.error = withReader([&](sqlite3* db) -> StoreError {
    if (schemaVersion_ < kLifecycleVersion) {
      return {StoreCode::failed,
              "cannot read revisions: the database has none yet; start tolv-memory-service on it once"};
    }
    Statement exists;
    const std::string sql = "SELECT 1 FROM memories AS m WHERE m.id = ?1" + visibleSql(viewer, schemaVersion_);
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &exists.stmt, nullptr) != SQLITE_OK ||
        sqlite3_bind_int64(exists.stmt, 1, id) != SQLITE_OK || bindViewer(exists.stmt, viewer) != SQLITE_OK) {
      return lastError(db, "cannot read revisions");
    }
    // One read transaction: the memory and its revisions of one moment.
    if (execute(db, "BEGIN") != SQLITE_OK) return lastError(db, "cannot read revisions");
    struct RollBack {
      sqlite3* db;
      ~RollBack() { execute(db, "ROLLBACK"); }
    } rollBack{db};
    const int found = sqlite3_step(exists.stmt);
    if (found == SQLITE_DONE) return memoryNotFound(id);
    if (found != SQLITE_ROW) return lastError(db, "cannot read revisions");
    Statement select;
    if (sqlite3_prepare_v2(db,
                           "SELECT id, type, content, tags, project, confidence, updated_at, replaced_at"
                           " FROM memory_revisions WHERE memory_id = ?1 ORDER BY id DESC LIMIT ?2",
                           -1, &select.stmt, nullptr) != SQLITE_OK ||
        sqlite3_bind_int64(select.stmt, 1, id) != SQLITE_OK || sqlite3_bind_int(select.stmt, 2, limit) != SQLITE_OK) {
      return lastError(db, "cannot read revisions");
    }
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(select.stmt)) == SQLITE_ROW) {
      Revision r;
      r.id = sqlite3_column_int64(select.stmt, 0);
      r.type = columnText(select.stmt, 1);
      r.content = columnText(select.stmt, 2);
      r.tags = tagsFromJson(columnText(select.stmt, 3));
      if (sqlite3_column_type(select.stmt, 4) != SQLITE_NULL) r.project = columnText(select.stmt, 4);
      r.confidence = sqlite3_column_double(select.stmt, 5);
      r.updatedAt = columnText(select.stmt, 6);
      r.replacedAt = columnText(select.stmt, 7);
      result.revisions.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) {
      result.revisions.clear();
      return lastError(db, "cannot read revisions");
    }
    return {};
  });
  return result;
}

ListResult SqliteStore::list(const ListFilter& filter) {
  ListResult result;
  result.error = withReader([&](sqlite3* db) -> StoreError {
    // The columns after the content are reached by walking its overflow pages; through the
    // memory map every page walked would stay resident, so a listing of first bytes reads
    // without it.
    if (filter.contentBytesEach > 0) execute(db, "PRAGMA mmap_size = 0");
    struct MapBack {
      sqlite3* db;
      bool on;
      const std::string& sql;
      ~MapBack() {
        if (on) execute(db, sql.c_str());
      }
    } mapBack{db, filter.contentBytesEach > 0, mapSizeSql_};
    Statement select;
    // With a cut for each row, the content is not selected: its first bytes are read through
    // the blob interface, which touches only the pages that hold them.
    const bool prefixOnly = filter.contentBytesEach > 0;
    const bool authors = schemaVersion_ >= kMembersVersion;
    if (filter.author && !authors) {
      return {StoreCode::failed,
              "cannot list memories: the database has no authors yet; start tolv-memory-service on it once"};
    }
    const bool lifecycle = schemaVersion_ >= kLifecycleVersion;
    const bool byTime = filter.since || filter.until;
    if (!lifecycle && (byTime || filter.retired == RetiredMemories::only)) {
      return {StoreCode::failed,
              "cannot list memories: the database has no updated times yet; start tolv-memory-service on it once"};
    }
    std::string columns = prefixOnly ? "m.id, m.server, m.type, '', m.tags, m.project, m.confidence, m.stored_at"
                                     : kRowColumns;
    if (authors) columns += prefixOnly ? ", m.author" : ", author";
    if (lifecycle) columns += prefixOnly ? ", m.updated_at, m.retired_at" : ", updated_at, retired_at";
    if (lifecycle && schemaVersion_ >= kScopeVersion) columns += prefixOnly ? ", m.scope" : ", scope";
    const bool byUpdate = filter.order == ListOrder::updated;
    if (byUpdate && !lifecycle) {
      return {StoreCode::failed,
              "cannot list memories: the database has no updated times yet; start tolv-memory-service on it once"};
    }
    // A project asked for is also said plainly, so that the index of projects serves it (the
    // filter's "?2 IS NULL OR" form cannot use an index). In updated order the cursor is the
    // pair (?9 the updated time, ?1 the id), which the index of updated times serves.
    const std::string cursor = byUpdate && filter.beforeUpdated
                                   ? " AND (m.updated_at < ?9 OR (m.updated_at = ?9 AND (?1 IS NULL OR m.id < ?1)))"
                                   : " AND (?1 IS NULL OR m.id < ?1)";
    const std::string sql = std::string("SELECT ") + columns + " FROM memories AS m" +
                            " WHERE " +
                            (filter.project ? "m.project = ?2 AND " : "") +
                            filterSql(filter.viewer, schemaVersion_, 2, filter.author.has_value(), byTime ? 7 : 0,
                                      lifecycle ? filter.retired : RetiredMemories::included, filter.noProject) +
                            cursor + (byUpdate ? " ORDER BY m.updated_at DESC, m.id DESC" : " ORDER BY m.id DESC") +
                            " LIMIT ?6";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &select.stmt, nullptr) != SQLITE_OK) {
      return lastError(db, "cannot list memories");
    }
    const std::string tagsJson = tagsToJson(filter.tags);
    int rc = filter.beforeId ? sqlite3_bind_int64(select.stmt, 1, *filter.beforeId) : sqlite3_bind_null(select.stmt, 1);
    if (rc == SQLITE_OK && byUpdate && filter.beforeUpdated) rc = bindText(select.stmt, 9, *filter.beforeUpdated);
    if (rc == SQLITE_OK) {
      rc = bindFilter(select.stmt, filter.viewer, 2, filter.project, filter.type, tagsJson, filter.author,
                      byTime ? 7 : 0, filter.since, filter.until);
    }
    if (rc == SQLITE_OK) rc = sqlite3_bind_int(select.stmt, 6, filter.limit);
    if (rc != SQLITE_OK) return lastError(db, "cannot list memories");
    std::size_t contentBytes = 0;
    while ((rc = sqlite3_step(select.stmt)) == SQLITE_ROW) {
      StoredMemory row = readRow(select.stmt, 0);
      std::string& content = row.memory.content;
      if (prefixOnly) {
        sqlite3_blob* blob = nullptr;
        if (sqlite3_blob_open(db, "main", "memories", "content", row.id, 0, &blob) == SQLITE_OK) {
          const auto size = static_cast<std::size_t>(sqlite3_blob_bytes(blob));
          // A few bytes more than asked tell whether the cut falls inside a UTF-8 sequence.
          content.resize(std::min(size, filter.contentBytesEach + 3));
          if (sqlite3_blob_read(blob, content.data(), static_cast<int>(content.size()), 0) != SQLITE_OK)
            content.clear();
        }
        sqlite3_blob_close(blob);
        content.resize(cutUtf8(content, filter.contentBytesEach).size());
      }
      if (filter.contentBytesTotal > 0 && contentBytes + content.size() > filter.contentBytesTotal) {
        result.more = true;
        // A first row larger than the whole bound comes cut, so that the listing goes on.
        if (!result.memories.empty()) break;
        content.resize(cutUtf8(content, filter.contentBytesTotal).size());
        result.firstCut = true;
        result.memories.push_back(std::move(row));
        break;
      }
      contentBytes += content.size();
      result.memories.push_back(std::move(row));
    }
    if (rc == SQLITE_ROW) rc = SQLITE_DONE;
    if (rc != SQLITE_DONE) {
      result.memories.clear();
      return lastError(db, "cannot list memories");
    }
    return {};
  });
  return result;
}

GetResult SqliteStore::get(std::int64_t id, const Viewer& viewer) {
  GetResult result;
  result.error = withReader([&](sqlite3* db) -> StoreError {
    Statement select;
    const std::string sql = std::string("SELECT ") + rowColumnsOf(schemaVersion_) +
                            " FROM memories AS m WHERE m.id = ?1" + visibleSql(viewer, schemaVersion_);
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &select.stmt, nullptr) != SQLITE_OK ||
        sqlite3_bind_int64(select.stmt, 1, id) != SQLITE_OK || bindViewer(select.stmt, viewer) != SQLITE_OK) {
      return lastError(db, "cannot read memory");
    }
    const int rc = sqlite3_step(select.stmt);
    if (rc == SQLITE_ROW) {
      result.memory = readRow(select.stmt, 0);
      return {};
    }
    if (rc == SQLITE_DONE) return memoryNotFound(id);
    return lastError(db, "cannot read memory");
  });
  return result;
}

}  // namespace service::sqlite

namespace service {

std::string openSqliteStore(Store& store, const std::string& path, OpenMode mode, const StoreSettings& settings) {
  return sqlite::SqliteStore::open(path, mode, settings, store.backend);
}

}  // namespace service
