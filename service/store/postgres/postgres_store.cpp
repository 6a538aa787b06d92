// Opening the PostgreSQL store, the lending of the pool's connections every call runs on, and the
// read replicas.
#include "service/store/postgres/postgres_store.h"

#include <chrono>

namespace service::postgres {

PostgresStore::PostgresStore(ConnectSettings settings, const StoreSettings& store, OpenMode mode,
                             const std::vector<ConnectSettings>& replicas)
    : pool_(std::move(settings), store.connections),
      mode_(mode),
      rankBound_(std::max(1, store.searchRankBound)),
      notice_(store.notice) {
  for (const auto& replica : replicas) replicas_.push_back(std::make_unique<Replica>(replica, store.connections));
  if (mode_ == OpenMode::readWrite) {
    // One loop for every four connections of the pool (kMaxWriteLoops at most).
    const int loops = std::clamp((std::max(1, store.connections) + 3) / 4, 1, kMaxWriteLoops);
    for (int i = 0; i < loops; ++i) loops_.push_back(std::make_unique<WriteLoop>(pool_));
    changesThread_ = std::thread([this] { runChanges(); });
  }
}

PostgresStore::~PostgresStore() {
  stopAsking();
  stopWrites();
}

void PostgresStore::close() {
  stopAsking();
  stopWrites();
  pool_.close();
  for (auto& replica : replicas_) replica->pool.close();
}

namespace {

// A call that throws (a column that does not read as a number, say) fails the one request; the
// connection still goes back to its pool, so that closing the store never waits for it.
StoreError guarded(const std::function<StoreError(PGconn*)>& call, PGconn* conn) {
  try {
    return call(conn);
  } catch (const std::exception& e) {
    return {StoreCode::failed, std::string("cannot read the database's answer: ") + e.what()};
  }
}

}  // namespace

// The writes queued are answered first (the pool then waits for the calls under way).
void PostgresStore::stopWrites() {
  {
    MutexLock lock(changesMutex_);
    changesStopping_ = true;
  }
  changesQueued_.notifyAll();
  if (changesThread_.joinable()) changesThread_.join();
  for (auto& loop : loops_) loop->stop();
}

void PostgresStore::runChanges() {
  for (;;) {
    std::function<void()> change;
    {
      MutexLock lock(changesMutex_);
      while (!changesStopping_ && changes_.empty()) changesQueued_.wait(lock);
      if (changes_.empty()) return;  // stopping, and every change is answered
      change = std::move(changes_.front());
      changes_.pop_front();
    }
    change();
  }
}

void PostgresStore::queueChange(std::function<void()> change) {
  {
    MutexLock lock(changesMutex_);
    if (!changesStopping_ && changesThread_.joinable()) {
      changes_.push_back(std::move(change));
      changesQueued_.notifyOne();
      return;
    }
  }
  // A read-only or closing store answers at once, here.
  change();
}

void PostgresStore::updateThen(std::int64_t id, MemoryChange change, const Viewer& viewer,
                               std::function<void(UpdateResult)> done) {
  queueChange([this, id, change = std::move(change), viewer, done = std::move(done)] {
    done(update(id, change, viewer));
  });
}

void PostgresStore::restoreThen(std::int64_t id, const Viewer& viewer, std::function<void(RestoreResult)> done) {
  queueChange([this, id, viewer, done = std::move(done)] { done(restore(id, viewer)); });
}

void PostgresStore::mirrorThen(std::vector<MirrorFile> files, std::function<void(MirrorResult)> done) {
  queueChange([this, files = std::move(files), done = std::move(done)] { done(mirror(files)); });
}

StoreError PostgresStore::onPrimary(bool isRead, const std::function<StoreError(PGconn*)>& call) {
  for (int attempt = 0;; ++attempt) {
    PGconn* conn = nullptr;
    bool fresh = false;
    if (auto error = pool_.lend(&conn, &fresh); !error.empty()) return error;
    Session* session = sessionOf(conn);
    // The position after a commit is only needed to know when a replica has it.
    if (session != nullptr) session->recordCommit = !isRead && !replicas_.empty();
    StoreError error = guarded(call, conn);
    if (session != nullptr && session->committed > 0) noteWritten(session->committed);
    const bool lost = !error.empty() && connectionLost(conn);
    pool_.giveBack(conn);
    if (!(lost && isRead && !fresh && attempt == 0)) return error;
  }
}

StoreError PostgresStore::withConnection(bool isRead, const std::function<StoreError(PGconn*)>& call) {
  if (!isRead) return onPrimary(false, call);
  if (Replica* replica = pickReplica(); replica != nullptr) {
    PGconn* conn = nullptr;
    bool fresh = false;
    if (StoreError lent = replica->pool.lend(&conn, &fresh); !lent.empty()) {
      leaveOut(*replica, lent.message);
    } else {
      Session* session = sessionOf(conn);
      session->needed = written_.load();
      StoreError error = guarded(call, conn);
      const bool behind = session->behind;
      const bool lost = !error.empty() && connectionLost(conn);
      replica->pool.giveBack(conn);
      // What the replica answered stands, but when it had not replayed this process's commits
      // (nothing was run) or could not answer at the moment: then the primary answers.
      if (!behind && error.code != StoreCode::unavailable) return error;
      if (lost) leaveOut(*replica, error.message);
    }
  }
  return onPrimary(true, call);
}

StoreError PostgresStore::withWrite(const std::function<StoreError(PGconn*)>& call) {
  if (mode_ == OpenMode::readOnly) return {StoreCode::failed, "store is open read-only"};
  {
    MutexLock lock(mutex_);
    ++unanswered_;
  }
  StoreError error = onPrimary(false, call);
  MutexLock lock(mutex_);
  --unanswered_;
  return error;
}

void PostgresStore::noteWritten(std::uint64_t position) {
  std::uint64_t seen = written_.load();
  while (seen < position && !written_.compare_exchange_weak(seen, position)) {
  }
}

PostgresStore::Replica* PostgresStore::pickReplica() {
  if (replicas_.empty()) return nullptr;
  Replica* best = nullptr;
  int fewest = pool_.lent();
  const unsigned first = nextReplica_.fetch_add(1);
  for (std::size_t i = 0; i < replicas_.size(); ++i) {
    Replica& replica = *replicas_[(first + i) % replicas_.size()];
    if (!replica.up.load()) continue;
    const int lent = replica.pool.lent();
    if (best == nullptr ? lent <= fewest : lent < fewest) {
      best = &replica;
      fewest = lent;
    }
  }
  return best;
}

void PostgresStore::leaveOut(Replica& replica, const std::string& reason) {
  if (!replica.up.exchange(false)) return;
  // It may come back having replayed less than it had (a restart replays from a checkpoint).
  replica.pool.forgetReplayed();
  if (notice_) {
    notice_("read replica " + replica.pool.settings().shown + " left out (" + reason +
            "); the primary serves its reads until it answers");
  }
  askWake_.notifyAll();
}

std::string PostgresStore::tryTakeBack(Replica& replica) {
  PGconn* conn = nullptr;
  bool fresh = false;
  if (StoreError lent = replica.pool.lend(&conn, &fresh); !lent.empty()) return lent.message;
  std::string error;
  const int version = readSchemaVersion(conn, replica.pool.settings(), error);
  replica.pool.giveBack(conn);
  if (!error.empty()) return error;
  if (version != kSchemaVersion) {
    return "it holds schema " + std::to_string(version) + ", not " + std::to_string(kSchemaVersion) +
           " (not replayed yet, or not a standby of this database)";
  }
  replica.up.store(true);
  return {};
}

void PostgresStore::startReplicas() {
  if (replicas_.empty()) return;
  for (auto& replica : replicas_) {
    if (const std::string reason = tryTakeBack(*replica); !reason.empty() && notice_) {
      notice_("read replica " + replica->pool.settings().shown + " left out (" + reason +
              "); the primary serves its reads until it answers");
    }
  }
  asker_ = std::thread([this] { askReplicas(); });
}

void PostgresStore::askReplicas() {
  for (;;) {
    {
      MutexLock lock(askMutex_);
      const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (!stopping_ && askWake_.waitUntil(lock, next)) {
      }
      if (stopping_) return;
    }
    for (auto& replica : replicas_) {
      if (replica->up.load()) continue;
      if (tryTakeBack(*replica).empty() && notice_) {
        notice_("read replica " + replica->pool.settings().shown + " answers again and serves reads");
      }
    }
  }
}

void PostgresStore::stopAsking() {
  {
    MutexLock lock(askMutex_);
    stopping_ = true;
  }
  askWake_.notifyAll();
  if (asker_.joinable()) asker_.join();
}

}  // namespace service::postgres

namespace service {

namespace {

// The settings of a connection to `uri`; `what` names it in the message of a URI that holds a
// password.
std::string connectSettings(const std::string& uri, const StoreSettings& settings, const std::string& what,
                            postgres::ConnectSettings& out) {
  out.uri = uri;
  out.shown = displayedDatabase(uri);
  if (out.shown != uri) {
    return what + " " + out.shown +
           " holds a password; give it in a password file instead (--db-password-file, PGPASSFILE or ~/.pgpass)";
  }
  out.password = settings.password;
  out.statementTimeoutMs = settings.statementTimeoutMs;
  out.connectTimeoutSeconds = settings.connectTimeoutSeconds;
  return {};
}

}  // namespace

std::string openPostgresStore(Store& store, const std::string& uri, OpenMode mode, const StoreSettings& settings) {
  using namespace postgres;
  ConnectSettings connect;
  if (auto error = connectSettings(uri, settings, "the database URI", connect); !error.empty()) return error;
  std::vector<ConnectSettings> replicas;
  for (const std::string& replica : settings.readReplicas) {
    if (!isPostgresUri(replica)) return "the read replica " + replica + " is not a PostgreSQL URI (postgresql://…)";
    replicas.emplace_back();
    if (auto error = connectSettings(replica, settings, "the read replica URI", replicas.back()); !error.empty()) {
      return error;
    }
  }
  auto backend = std::make_unique<PostgresStore>(connect, settings, mode, replicas);
  // One connection now: an unreachable database fails the start, with libpq's reason.
  PGconn* conn = nullptr;
  bool fresh = false;
  if (auto error = backend->pool().lend(&conn, &fresh); !error.empty()) return error.message;
  std::string error;
  if (mode == OpenMode::readWrite) {
    // A hot standby takes no writes: said plainly, rather than as the schema step it refuses.
    Result recovering = exec(conn, "SELECT pg_is_in_recovery()");
    if (!recovering.ok() || recovering.rows() != 1) {
      error = describeError(conn, recovering, "cannot set up database " + connect.shown, connect.statementTimeoutMs)
                  .message;
    } else if (recovering.text(0, 0) == "t") {
      error = "cannot set up database " + connect.shown +
              ": it is a standby, which takes no writes; give its primary as --db (and the standby as --db-read)";
    } else {
      error = upgradeSchema(conn, connect);
    }
  } else {
    const int version = readSchemaVersion(conn, connect, error);
    if (error.empty() && version < kSchemaVersion) {
      error = "cannot read database " + connect.shown + ": it has no memories of this version yet (schema " +
              std::to_string(version) + "); start tolv-memory-service on it once";
    }
  }
  backend->pool().giveBack(conn);
  if (!error.empty()) return error;
  backend->startReplicas();
  store.backend = std::move(backend);
  return {};
}

}  // namespace service
