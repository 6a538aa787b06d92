// The SQLite store: one database file (or one in memory) behind the backend interface, owning
// its connections, its threads and their state (not for use outside service/store/).
//
//   sqlite_store.cpp  opening and closing, the calls that write through the writer thread, reads
//                     by id and listings, the pool of read connections
//   writer.cpp        the writer thread: group commit of the queued writes, the syncer thread
//   write_jobs.cpp    what each kind of write does on the writer's connection
//   schema.cpp        connections, the schema and its upgrades
//   file_guard.cpp    the file is this service's, no links, and still the one the path names
//   search.cpp        a search, step by step
//   tokenizer.cpp     the full-text index's tokenizer, "tolv"
//   ranking.cpp       the BM25F function that ranks full-text matches
//   members.cpp       the members table and each memory's author
//   sessions.cpp      the sessions of the HTTP interfaces; the count of memories, the readiness question
//   counts.cpp        counts and heading lines (stats.h)
//   values.cpp        stored values for completion, and the watch over commits
//   backup.cpp        backup and restore of a database file
//   vectors.cpp       the memories' vectors (vectors.h) and the rows a filter admits
//   support.cpp       statements, binding, rows, identities (support.h)
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/core/mutex.h"
#include "service/store/backend.h"
#include "service/store/mirror.h"
#include "service/store/sqlite/support.h"
#include "service/store/vectors.h"

namespace service::sqlite {

// At most this many calls share one transaction.
inline constexpr std::size_t kMaxBatch = 1024;
// A batch follows one of at least kGatherAfterBatch writes only once half as many are queued,
// or kGatherWait has passed (writer.cpp).
inline constexpr std::size_t kGatherAfterBatch = 8;
inline constexpr std::chrono::microseconds kGatherWait{150};

// The write-ahead log is copied into the database once it holds this many pages (SQLite's own
// default threshold).
inline constexpr int kCheckpointPages = 1000;

// What a write answers once the path no longer names the database the store has open. It never
// names the path: it goes to clients.
inline constexpr const char* kFilesLostError =
    "the database file was replaced, moved or deleted while the service ran: writes are refused until the service "
    "is restarted (use the backup and restore commands to swap databases)";

// Why every write fails once a sync of the log has failed: what the disk holds is unknown.
inline constexpr const char* kSyncFailedError =
    "the disk did not confirm a write of the database's log: writes are refused until the service is restarted";

struct DetachedWrite;

// A queued write and, once the writer has run it, its outcome. `done` is written and read with
// the store's queueMutex held. A caller that waits on a condition variable of its own sets
// `wake` (submitAll); a write whose caller does not wait at all is `detached`.
struct WriteJob {
  enum class Kind { insert, remember, forget, update, restore, mirror, vectors } kind = Kind::insert;
  const Memory* memory = nullptr;
  const MemoryChange* change = nullptr;            // update: what changes
  const std::vector<MirrorFile>* files = nullptr;  // mirror: the files
  std::string storedAt;
  std::int64_t id = 0;  // forget, update, restore: the memory
  const std::string* model = nullptr;                // vectors: of which model
  const std::vector<MemoryVector>* vectors = nullptr;  // vectors: what is stored
  Viewer viewer;        // forget, update, restore: who asks (a memory it may not see is not found)
  InsertResult inserted;
  StoreError vectorsError;
  ForgetResult forgotten;
  UpdateResult updated;
  RestoreResult restored;
  MirrorResult mirrored;
  bool done = false;
  CondVar* wake = nullptr;
  DetachedWrite* detached = nullptr;

  const StoreError& error() const {
    switch (kind) {
      case Kind::forget: return forgotten.error;
      case Kind::update: return updated.error;
      case Kind::restore: return restored.error;
      case Kind::mirror: return mirrored.error;
      case Kind::vectors: return vectorsError;
      case Kind::insert:
      case Kind::remember: break;
    }
    return inserted.error;
  }
  StoreError& error() { return const_cast<StoreError&>(std::as_const(*this).error()); }
};

// A write whose caller does not wait (rememberMemoryThen, updateMemoryThen, forgetMemoryThen):
// it owns what the job points to, and the `done` of its kind gets the outcome on the writer
// thread.
struct DetachedWrite {
  WriteJob job;
  Memory memory;                  // remember: what it stores
  MemoryChange change;            // update: what it changes
  std::vector<MirrorFile> files;  // mirror: the files
  std::string model;              // vectors: of which model
  std::vector<MemoryVector> vectors;
  std::function<void(InsertResult)> remembered;
  std::function<void(StoreError)> vectorsStored;
  std::function<void(UpdateResult)> updated;
  std::function<void(ForgetResult)> forgotten;
  std::function<void(RestoreResult)> restored;
  std::function<void(MirrorResult)> mirrored;
};

// --- write_jobs.cpp
// Runs `job` on the writer connection `db` with its statements, inside the batch's transaction.
void runJob(sqlite3* db, WriterStatements& statements, WriteJob& job);
// The live memory of `memory`'s server, project and content: SQLITE_ROW with its id and tags,
// SQLITE_DONE for none, else the failure.
int findLiveMemory(WriterStatements& statements, const Memory& memory, std::int64_t& id, std::string& tags);
// The row `id`, with its author and times: SQLITE_ROW, SQLITE_DONE for none, else the failure.
int selectMemory(WriterStatements& statements, std::int64_t id, StoredMemory& row);
// Stores `memory` as of `storedAt` (its updated time the same).
InsertResult insertRow(sqlite3* db, WriterStatements& statements, const Memory& memory, const std::string& storedAt);
// Keeps what `before` held as a revision of it, replaced at `replacedAt`.
StoreError keepRevision(sqlite3* db, WriterStatements& statements, const StoredMemory& before,
                        const std::string& replacedAt);

// --- mirror.cpp
// The mirror of `files` on the writer connection, inside the transaction it is in (mirror_run.h).
MirrorResult runMirrorJob(sqlite3* db, WriterStatements& statements, const std::vector<MirrorFile>& files,
                          const std::string& now);

// --- vectors.cpp
// Stores a vectors job's vectors, inside the batch's transaction.
StoreError runStoreVectors(sqlite3* db, WriterStatements& statements, const WriteJob& job);

class SqliteStore final : public StoreBackend {
 public:
  /// Opens the database at `path` (":memory:" for one that lives in memory only, on a single
  /// connection) into `out`. Returns the error, empty on success.
  static std::string open(const std::string& path, OpenMode mode, const StoreSettings& settings,
                          std::unique_ptr<StoreBackend>& out);
  ~SqliteStore() override;

  void close() override;
  InsertResult insert(const Memory& memory, const std::string& storedAt) override;
  InsertResult remember(const Memory& memory) override;
  void rememberThen(Memory memory, std::function<void(InsertResult)> done, WriteOn where) override;
  bool queuesWrites() const override { return true; }
  InsertResult rememberAt(const Memory& memory, const std::string& storedAt) override;
  std::vector<InsertResult> rememberManyAt(const std::vector<TimedMemory>& memories) override;
  void rememberManyAtThen(std::vector<TimedMemory> memories,
                          std::function<void(std::vector<InsertResult>)> done) override;
  void updateThen(std::int64_t id, MemoryChange change, const Viewer& viewer,
                  std::function<void(UpdateResult)> done) override;
  void forgetThen(std::int64_t id, const Viewer& viewer, std::function<void(ForgetResult)> done) override;
  void restoreThen(std::int64_t id, const Viewer& viewer, std::function<void(RestoreResult)> done) override;
  void mirrorThen(std::vector<MirrorFile> files, std::function<void(MirrorResult)> done) override;
  RevisionsResult revisions(std::int64_t id, int limit, const Viewer& viewer) override;
  GetResult get(std::int64_t id, const Viewer& viewer) override;
  ListResult list(const ListFilter& filter) override;
  SearchResult search(const SearchFilter& filter) override;  // search.cpp
  std::size_t unanswered() override;
  StoreCounts counts(const std::optional<std::string>& project, int maxTags, WeeksBy weeks,
                     const Viewer& viewer) override;  // counts.cpp
  StoreError headingLines(const std::optional<std::string>& project, const Viewer& viewer,
                          std::vector<HeadingLine>& out) override;
  StoreError memoryTexts(const SimilarScope& scope, std::size_t bytesEach, std::vector<MemoryText>& out) override;
  KeepResult keepGroup(const std::vector<KeptMember>& members, const std::string& keptBy,
                       const Viewer& viewer) override;
  StoreError keptGroups(std::vector<std::vector<KeptMember>>& out) override;
  ValuesResult values(StoredValueKind kind, const std::string& prefix, int limit, int tagScan,
                      const Viewer& viewer) override;  // values.cpp
  std::string watch(std::unique_ptr<StoreWatch>& out) override;                                           // values.cpp
  StoreError listedState(const Viewer& viewer, std::string& out) override;                                 // values.cpp
  MemberChange addMember(const std::string& name, const std::string& keyHash) override;                   // members.cpp
  MemberChange removeMember(const std::string& name) override;
  MemberList listMembers() override;
  MemberLookup findMember(const std::string& keyHash) override;
  MemberLookup findMemberNamed(const std::string& name) override;
  MemoryCount totalMemories() override;  // sessions.cpp
  StoreError ping() override;
  StoreError openPageSession(const PageSessionRecord& session, std::int64_t now, std::size_t total,
                             std::size_t perMember) override;
  PageSessionLookup findPageSession(const std::string& tokenHash, std::int64_t now) override;
  SessionChange endPageSessions(bool byKey, const std::string& value) override;
  StoreError openMcpSession(const McpSessionRecord& session, std::int64_t idleBefore, std::size_t maxSessions) override;
  McpSessionLookup useMcpSession(const std::string& idHash, const std::string& member, std::int64_t now,
                                 std::int64_t idleBefore, std::int64_t noteBefore) override;
  SessionChange saveMcpSession(const std::string& idHash, const std::string& state) override;
  SessionChange endMcpSession(const std::string& idHash, const std::string& member) override;
  // vectors.cpp
  StoreError pendingVectors(const std::string& model, std::int64_t afterId, int limit,
                            std::vector<PendingText>& out) override;
  void storeVectorsThen(std::string model, std::vector<MemoryVector> vectors,
                        std::function<void(StoreError)> done) override;
  StoreError readVectors(const std::string& model, std::int64_t afterMark, int limit, std::vector<MemoryVector>& out,
                         std::int64_t& nextMark) override;
  StoreError vectorModels(std::vector<VectorModelCount>& out, std::int64_t& memories) override;
  StoreError dropVectors(const std::string& model) override;
  StoreError filterMemories(const SearchFilter& filter, const std::vector<std::int64_t>& ids,
                            std::vector<SearchHit>& out) override;
  MemberChange setMemberScope(const std::string& name, MemoryScope scope) override;

  /// The descriptor the writer syncs the log through (-1: none), for a test that makes the
  /// disk refuse a sync.
  int logSyncDescriptor() const { return walSync_; }

 private:
  // The name of the member a query of one parameter finds.
  MemberLookup memberWhere(const std::string& sql, const std::string& value, const char* failure);
  // The members' default scope as a query reads it ('private' before kScopeVersion).
  const char* defaultScopeColumn() const;
  class Watch;

  SqliteStore(const std::string& path, OpenMode mode, const StoreSettings& settings);

  // sqlite_store.cpp
  std::string openReadOnly() NO_THREAD_SAFETY_ANALYSIS;  // before any thread runs
  std::string openReadWrite() NO_THREAD_SAFETY_ANALYSIS;
  // Runs `read` on a free read connection (the only connection of an in-memory store); returns
  // its error, or the error of opening a connection.
  StoreError withReader(const std::function<StoreError(sqlite3*)>& read);

  // schema.cpp: opens one connection with the settings every connection of the store shares.
  std::string openConnection(int flags, sqlite3** out) const;

  // file_guard.cpp
  // Before a read-write open: refuses a -wal beside the database that does not belong to it.
  std::string checkWalBelongs() const;
  // Before a read-write open: refuses a file that is not this service's (it stays as it was,
  // byte for byte); `setId` tells that it is empty or of the versions that set no application id.
  std::string checkDatabaseIsOurs(bool& setId) const;
  // Opens walSync_ on the -wal file the store opened (walIdentity_), for the writer's own
  // syncs, and syncs the folder once so that the log's name is on the disk too.
  std::string openLogForSync();
  // True while the path names the database (and -wal) the store opened.
  bool pathNamesOpenFiles() const;
  // False once the path no longer names the files the store opened; the first time, the store
  // says so through its settings' warn.
  bool filesStillOpen() REQUIRES(writerMutex_);

  // writer.cpp
  void writerLoop();
  void syncerLoop();
  // Queues `jobs` together for the writer thread, so that they share a batch, and waits until
  // each is answered.
  void submitAll(std::span<WriteJob> jobs);
  // Stores `memory` as of `storedAt` by an insert or a remember job, and waits for its outcome.
  InsertResult submitMemory(WriteJob::Kind kind, const Memory& memory, const std::string& storedAt);
  // Queues `write` for the writer thread and returns; the writer gives its outcome to its
  // `done` and deletes it (so does this call when it cannot be queued).
  void submitDetached(DetachedWrite* write);
  // Commits `write` on this thread, syncs and answers it, when the writer has nothing to do and
  // the write lock is free at once (WriteOn::hereIfIdle); false when it did nothing (the write
  // is then to be queued).
  bool commitHere(DetachedWrite* write);
  // The passive checkpoint the writer runs between batches, once the log holds enough pages.
  void checkpointIfDue() REQUIRES(writerMutex_);
  // Why a write is not queued at all (empty: it is).
  StoreError refusedBeforeQueue() const;
  void runBatch(const std::vector<WriteJob*>& batch) REQUIRES(writerMutex_);
  bool beginBatch(const std::vector<WriteJob*>& batch) REQUIRES(writerMutex_);
  void answerBatch(const std::vector<WriteJob*>& batch);
  bool syncLog();
  // Called by SQLite on the writer thread after each commit.
  static int onWalCommit(void* context, sqlite3*, const char*, int pages) NO_THREAD_SAFETY_ANALYSIS;

  // members.cpp: runs `write` on a read-write connection.
  MemberChange withWriter(const std::function<MemberChange(sqlite3*)>& write);

  // sessions.cpp: runs `write` on the sessions' connection (the writer's, in memory), opened
  // when first needed; closeSessionWriter closes it for good.
  StoreError withSessionWriter(const std::function<StoreError(sqlite3*)>& write) EXCLUDES(sessionMutex_);
  void closeSessionWriter() EXCLUDES(sessionMutex_);

  // Fixed once open returns.
  const std::string path_;
  const OpenMode mode_;
  const StoreSettings settings_;
  const bool inMemory_;
  // PRAGMA mmap_size for every connection (support.h: mapSizeFor), from the file's size at open.
  std::string mapSizeSql_;
  int schemaVersion_ = 0;
  // The files a read-write store opened (the -wal once there is one), and whether the path
  // has been seen to name other files since: then every write is refused.
  FileIdentity dbIdentity_;
  FileIdentity walIdentity_;
  std::atomic<bool> filesLost_{false};

  // The writing connection and its statements: used by the writer thread with writerMutex_ held
  // (an in-memory store has no other connection, so its reads take the mutex too).
  mutable Mutex writerMutex_;
  sqlite3* writer_ GUARDED_BY(writerMutex_) = nullptr;
  WriterStatements statements_ GUARDED_BY(writerMutex_);
  // Pages in the write-ahead log after the last commit (written and read on the writer thread,
  // in SQLite's commit hook and after each batch, both with writerMutex_ held).
  int walPages_ GUARDED_BY(writerMutex_) = 0;

  // The queue of writes waiting for the writer thread.
  Mutex queueMutex_;
  CondVar queued_;  // a job was queued, or the store closes
  std::deque<WriteJob*> queue_ GUARDED_BY(queueMutex_);
  bool stopping_ GUARDED_BY(queueMutex_) = false;
  std::size_t unanswered_ GUARDED_BY(queueMutex_) = 0;  // writes submitted and not yet answered
  // Writes being committed by their callers' threads (commitHere): close waits for them.
  int committingHere_ GUARDED_BY(queueMutex_) = 0;
  CondVar hereDone_;
  // A write committed by its caller left the log past kCheckpointPages: the writer checkpoints.
  bool checkpointDue_ GUARDED_BY(queueMutex_) = false;
  std::thread writerThread_;

  // With sync full on a file, the writer connection commits without syncing (synchronous =
  // NORMAL, which still syncs around checkpoints) and a commit is answered only once the log is
  // synced through it: by the writer thread itself when no other write waits, else by the
  // syncer thread while the writer runs the next batch, so that the disk's sync and the next
  // batch's work overlap. `walSync_` is a descriptor of the -wal file the writer writes (-1:
  // each commit is answered as it returns). After a failed sync every write is refused.
  int walSync_ = -1;
  std::atomic<bool> syncFailed_{false};
  Mutex syncMutex_;
  CondVar syncWanted_;
  std::vector<std::vector<WriteJob*>> toSync_ GUARDED_BY(syncMutex_);  // committed batches
  bool syncStopping_ GUARDED_BY(syncMutex_) = false;
  std::thread syncThread_;

  // The connection the sessions are written on (sessions.cpp).
  Mutex sessionMutex_;
  sqlite3* sessionWriter_ GUARDED_BY(sessionMutex_) = nullptr;
  bool sessionClosed_ GUARDED_BY(sessionMutex_) = false;

  // Read connections, opened as needed up to settings_.readConnections.
  Mutex poolMutex_;
  CondVar poolReturned_;
  std::vector<sqlite3*> idleReaders_ GUARDED_BY(poolMutex_);
  int openReaders_ GUARDED_BY(poolMutex_) = 0;
};

}  // namespace service::sqlite
