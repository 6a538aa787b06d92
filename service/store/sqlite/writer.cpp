// The writer thread: the writes waiting at one moment share one transaction and one sync (group
// commit); every caller is answered once its batch is committed and, with sync full, once the
// log is synced through that commit (by the writer, or by the syncer thread while the writer
// goes on).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>

#include "service/store/sqlite/sqlite_store.h"

namespace service::sqlite {

namespace {

// What every write answers once the store refuses writes (see StoreCode::writesRefused).
StoreError writesRefused(const char* why) { return {StoreCode::writesRefused, why}; }

StoreError storeClosing() { return {StoreCode::failed, "store is closing"}; }

StoreError describeWriteFailure(sqlite3* db, int rc, const StoreSettings& settings) {
  if (codeOf(rc) == StoreCode::unavailable) {
    return {StoreCode::unavailable, "cannot store memory: the database is locked by another program (waited " +
                                        std::to_string(settings.busyTimeoutMs) + " ms for its write lock)"};
  }
  return lastError(db, "cannot store memory");
}

// Runs one of the batch's transaction statements, prepared at its first use and kept; SQLite's
// result code (SQLITE_OK once it ran).
int runKept(sqlite3* db, sqlite3_stmt*& stmt, const char* sql) {
  if (stmt == nullptr) {
    const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) return rc;
  }
  const int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

void clearOutcome(WriteJob& job) {
  job.inserted.id = 0;
  job.inserted.duplicate = false;
  job.updated.conflictId = 0;
  job.restored.restored = false;
  job.restored.conflictId = 0;
  job.mirrored.files.clear();
}

// True when the job ran to its answer: done, or told that no memory has its id, that its change
// conflicts or that its merged tags are too many (answers that tell what the transaction holds,
// so they wait for its commit like a success). False when it failed: its batch's transaction may
// have been rolled back with it.
bool ran(const WriteJob& job) {
  const StoreCode code = job.error().code;
  return code == StoreCode::ok || code == StoreCode::notFound || code == StoreCode::conflict ||
         code == StoreCode::badInput;
}

// Gives a detached write its outcome, and lets it go.
void finishDetached(DetachedWrite* write) {
  const std::unique_ptr<DetachedWrite> owned(write);
  WriteJob& job = owned->job;
  try {
    switch (job.kind) {
      case WriteJob::Kind::insert:
      case WriteJob::Kind::remember: owned->remembered(std::move(job.inserted)); break;
      case WriteJob::Kind::update: owned->updated(std::move(job.updated)); break;
      case WriteJob::Kind::forget: owned->forgotten(std::move(job.forgotten)); break;
      case WriteJob::Kind::restore: owned->restored(std::move(job.restored)); break;
      case WriteJob::Kind::mirror: owned->mirrored(std::move(job.mirrored)); break;
      case WriteJob::Kind::vectors: owned->vectorsStored(std::move(job.vectorsError)); break;
    }
  } catch (const std::exception&) {
    // What takes the answer failed to; the write is committed either way.
  }
}

// True when some job of the batch is committed (a batch whose every job failed wrote nothing).
bool committedAny(const std::vector<WriteJob*>& batch) {
  return std::any_of(batch.begin(), batch.end(), [](WriteJob* job) { return ran(*job); });
}

// A committed batch whose sync failed: none of it is promised, so each job fails.
void failUnsynced(std::vector<WriteJob*>& batch) {
  for (WriteJob* job : batch) {
    if (!ran(*job)) continue;
    job->error() = writesRefused(kSyncFailedError);
    clearOutcome(*job);
  }
}

}  // namespace

// Begins the batch's transaction; false (each job failed) when it cannot.
bool SqliteStore::beginBatch(const std::vector<WriteJob*>& batch) {
  sqlite3* db = writer_;
  if (runKept(db, statements_.begin, "BEGIN IMMEDIATE") == SQLITE_OK) return true;
  const StoreError error = describeWriteFailure(db, sqlite3_extended_errcode(db), settings_);
  if (sqlite3_get_autocommit(db) == 0) execute(db, "ROLLBACK");
  for (WriteJob* job : batch) job->error() = error;
  return false;
}

// Runs the jobs in one transaction, so that one that fails leaves the others in (a job alone
// fails with its transaction); a failed commit fails them all. Each job writes with one
// statement at most, and SQLite undoes a failed statement by itself, so the jobs first run one
// after the other; only when one fails is the transaction rolled back and the batch run again
// with each job in a savepoint of its own (savepoints cost a quarter of a batch's work).
void SqliteStore::runBatch(const std::vector<WriteJob*>& batch) {
  sqlite3* db = writer_;
  WriterStatements& kept = statements_;
  if (syncFailed_) {
    for (WriteJob* job : batch) job->error() = writesRefused(kSyncFailedError);
    return;
  }
  // A commit is answered only when it went to the file the path names: the one a restart reads.
  const bool onFile = !inMemory_;
  if (onFile && !filesStillOpen()) {
    for (WriteJob* job : batch) job->error() = writesRefused(kFilesLostError);
    return;
  }
  if (!beginBatch(batch)) return;
  if (batch.size() == 1) {
    runJob(db, kept, *batch.front());
    if (!ran(*batch.front())) {
      execute(db, "ROLLBACK");
      return;
    }
  } else {
    bool failed = false;
    for (WriteJob* job : batch) {
      runJob(db, kept, *job);
      if (!ran(*job)) {
        failed = true;
        break;
      }
    }
    if (failed) {
      if (sqlite3_get_autocommit(db) == 0) execute(db, "ROLLBACK");
      for (WriteJob* job : batch) {
        job->error() = {};
        clearOutcome(*job);
      }
      if (!beginBatch(batch)) return;
      for (WriteJob* job : batch) {
        if (runKept(db, kept.savepoint, "SAVEPOINT item") != SQLITE_OK) {
          job->error() = lastError(db, "cannot store memory");
          continue;
        }
        runJob(db, kept, *job);
        if (!ran(*job)) execute(db, "ROLLBACK TO item");
        runKept(db, kept.release, "RELEASE item");
      }
    }
  }
  if (runKept(db, kept.commit, "COMMIT") != SQLITE_OK) {
    const StoreError error = lastError(db, "cannot commit");
    if (sqlite3_get_autocommit(db) == 0) execute(db, "ROLLBACK");
    for (WriteJob* job : batch) {
      if (ran(*job)) job->error() = error;
      clearOutcome(*job);
    }
    return;
  }
  if (onFile && !filesStillOpen()) {
    for (WriteJob* job : batch) {
      job->error() = writesRefused(kFilesLostError);
      clearOutcome(*job);
    }
  }
}

// Answers the batch's callers: only they are woken, each on its own condition variable where it
// has one (with the mutex held: the caller may return, and its variable go, once the mutex is
// free); callers that do not wait get their outcome on this thread, outside the lock.
void SqliteStore::answerBatch(const std::vector<WriteJob*>& batch) {
  std::vector<DetachedWrite*> detached;
  {
    MutexLock lock(queueMutex_);
    for (WriteJob* job : batch) {
      job->done = true;
      if (job->detached != nullptr) {
        detached.push_back(job->detached);
        --unanswered_;
      } else {
        job->wake->notifyOne();
      }
    }
  }
  for (DetachedWrite* write : detached) finishDetached(write);
}

// Syncs the log through every commit made so far; false, and every later write refused, when
// the disk did not confirm it. After a failed fdatasync the kernel may have dropped the pages
// it could not write, so a later sync that succeeds proves nothing: the store stops writing.
bool SqliteStore::syncLog() {
  if (syncFailed_) return false;
  int rc;
  do {
    rc = ::fdatasync(walSync_);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  const int error = errno;
  if (!syncFailed_.exchange(true) && settings_.warn) {
    settings_.warn("database " + path_ + ": syncing its log failed (" + std::strerror(error) +
                   "); writes are refused until the service is restarted");
  }
  return false;
}

void SqliteStore::checkpointIfDue() {
  if (walPages_ >= kCheckpointPages) {
    sqlite3_wal_checkpoint_v2(writer_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    walPages_ = 0;
  }
}

void SqliteStore::writerLoop() {
  std::vector<WriteJob*> batch;
  std::size_t lastBatch = 0;
  for (;;) {
    batch.clear();
    bool checkpointOnly = false;
    {
      MutexLock lock(queueMutex_);
      while (!stopping_ && queue_.empty() && !checkpointDue_) queued_.wait(lock);
      if (queue_.empty() && stopping_) return;  // every queued job is answered or syncing
      checkpointOnly = queue_.empty();
      checkpointDue_ = false;
      // After a large batch its callers come back one by one, as the I/O thread reads them: the
      // writer waits a moment for half of them rather than commit the first one or two alone
      // (a lone client's batches are never large, so it never waits).
      if (!checkpointOnly && lastBatch >= kGatherAfterBatch && queue_.size() < lastBatch / 2) {
        const auto until = std::chrono::steady_clock::now() + kGatherWait;
        while (!stopping_ && queue_.size() < lastBatch / 2 && queued_.waitUntil(lock, until)) {
        }
      }
      while (!queue_.empty() && batch.size() < kMaxBatch) {
        batch.push_back(queue_.front());
        queue_.pop_front();
      }
    }
    if (checkpointOnly) {
      // A write committed on its caller's thread filled the log: it is copied here, off that
      // caller's answer.
      MutexLock lock(writerMutex_);
      checkpointIfDue();
      continue;
    }
    lastBatch = batch.size();
    {
      MutexLock lock(writerMutex_);
      runBatch(batch);
    }
    bool handedOver = false;
    if (walSync_ >= 0 && committedAny(batch)) {
      // More writes waiting: the syncer syncs and answers this batch while they run. None: this
      // thread syncs, and spares the hand-off.
      bool more = false;
      {
        MutexLock lock(queueMutex_);
        more = !queue_.empty();
      }
      if (more) {
        {
          MutexLock lock(syncMutex_);
          toSync_.push_back(batch);
        }
        syncWanted_.notifyOne();
        handedOver = true;
      } else if (!syncLog()) {
        failUnsynced(batch);
      }
    }
    if (!handedOver) answerBatch(batch);
    // The log is copied into the database after the answers, while new calls gather for the
    // next batch. PASSIVE: it copies what no reader still needs and never waits for readers;
    // the rest is copied next time.
    MutexLock lock(writerMutex_);
    checkpointIfDue();
  }
}

bool SqliteStore::commitHere(DetachedWrite* write) {
  // A store in memory has one connection, which its reads share: its writes stay queued.
  if (inMemory_ || !refusedBeforeQueue().empty()) return false;
  {
    MutexLock lock(queueMutex_);
    if (stopping_ || !queue_.empty()) return false;
    ++committingHere_;
    ++unanswered_;
  }
  // Leaves the write to the writer thread after all: nothing of it was committed.
  const auto leave = [this] {
    MutexLock lock(queueMutex_);
    --unanswered_;
    if (--committingHere_ == 0) hereDone_.notifyAll();
    return false;
  };
  if (!writerMutex_.tryLock()) return leave();  // the writer runs a batch or a checkpoint
  WriteJob& job = write->job;
  std::vector<WriteJob*> batch{&job};
  bool checkpoint = false;
  {
    // Another program holding the write lock is waited for on the writer thread, not here.
    sqlite3_busy_timeout(writer_, 0);
    runBatch(batch);
    sqlite3_busy_timeout(writer_, settings_.busyTimeoutMs);
    checkpoint = walPages_ >= kCheckpointPages;
    writerMutex_.unlock();
  }
  if (!ran(job) && job.error().code == StoreCode::unavailable) {
    job.error() = {};
    clearOutcome(job);
    return leave();
  }
  if (walSync_ >= 0 && ran(job) && !syncLog()) failUnsynced(batch);
  {
    MutexLock lock(queueMutex_);
    --unanswered_;
    if (checkpoint) {
      checkpointDue_ = true;
      queued_.notifyOne();
    }
  }
  finishDetached(write);
  {
    MutexLock lock(queueMutex_);
    if (--committingHere_ == 0) hereDone_.notifyAll();
  }
  return true;
}

StoreError SqliteStore::refusedBeforeQueue() const {
  if (mode_ == OpenMode::readOnly) return {StoreCode::failed, "store is open read-only"};
  return {};
}

// Queues `jobs` together for the writer thread (so that they share a batch) and waits until
// each is committed (or failed).
void SqliteStore::submitAll(std::span<WriteJob> jobs) {
  if (const StoreError refused = refusedBeforeQueue(); !refused.empty()) {
    for (WriteJob& job : jobs) job.error() = refused;
    return;
  }
  CondVar wake;
  MutexLock lock(queueMutex_);
  if (stopping_) {
    for (WriteJob& job : jobs) job.error() = storeClosing();
    return;
  }
  for (WriteJob& job : jobs) {
    job.wake = &wake;
    queue_.push_back(&job);
    ++unanswered_;
  }
  queued_.notifyOne();
  for (WriteJob& job : jobs) {
    while (!job.done) wake.wait(lock);
    --unanswered_;
  }
}

InsertResult SqliteStore::submitMemory(WriteJob::Kind kind, const Memory& memory, const std::string& storedAt) {
  WriteJob job;
  job.kind = kind;
  job.memory = &memory;
  job.storedAt = storedAt;
  submitAll(std::span<WriteJob>(&job, 1));
  return job.inserted;
}

void SqliteStore::submitDetached(DetachedWrite* write) {
  StoreError refused = refusedBeforeQueue();
  if (refused.empty()) {
    MutexLock lock(queueMutex_);
    if (stopping_) {
      refused = storeClosing();
    } else {
      queue_.push_back(&write->job);
      ++unanswered_;
      queued_.notifyOne();
      return;
    }
  }
  write->job.error() = refused;
  finishDetached(write);
}

void SqliteStore::syncerLoop() {
  std::vector<std::vector<WriteJob*>> taken;
  for (;;) {
    taken.clear();
    {
      MutexLock lock(syncMutex_);
      while (!syncStopping_ && toSync_.empty()) syncWanted_.wait(lock);
      if (toSync_.empty()) return;  // stopping, and every committed batch is answered
      taken.swap(toSync_);
    }
    // One sync covers every batch committed before it began.
    const bool synced = syncLog();
    for (auto& batch : taken) {
      if (!synced) failUnsynced(batch);
      answerBatch(batch);
    }
  }
}

// Called by SQLite on the writer thread after each commit.
int SqliteStore::onWalCommit(void* context, sqlite3*, const char*, int pages) NO_THREAD_SAFETY_ANALYSIS {
  // Runs inside a COMMIT of runBatch, which holds writerMutex_.
  static_cast<SqliteStore*>(context)->walPages_ = pages;
  return SQLITE_OK;
}

}  // namespace service::sqlite
