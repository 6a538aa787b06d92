// The PostgreSQL store's insides (not for use outside service/store/postgres/): results and
// parameters of libpq, the pool of connections, the schema and its upgrades.
//
//   connection.cpp  connecting, the pool, each transaction's settings, what an error means
//   schema.cpp      the tables, the text search configuration, upgrades under an advisory lock
//   write_loop.cpp  statements sent without a thread waiting for them (WriteLoop)
// and postgres_store.h the store itself.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/core/mutex.h"
#include "service/store/store.h"

namespace service::postgres {

// The schema this code writes (the row of table tolv_schema): 1 the memories, 2 their authors
// and the members, 3 the fields and identifier parts, 4 the updated and retired times, revisions
// and mirrored files, 5 scripts without spaces split by character, 6 the sessions of the HTTP
// interfaces, 7 the memories' vectors, 8 the index of updated times and the groups a clean-up
// kept, 9 each memory's scope and each member's default scope.
inline constexpr int kSchemaVersion = 9;

// The advisory lock a transaction storing vectors takes first ("vect" in ASCII). Another process
// reads the vectors stored since the last seq it saw, and PostgreSQL hands out seq values as rows
// are inserted, not as their transactions commit: one at a time, a writer's seq values are all
// committed before the next writer draws any, so no reader passes a seq that commits later.
inline constexpr long long kVectorWriteLock = 0x76656374;

// A result, cleared when it goes out of scope.
struct Result {
  PGresult* res = nullptr;
  Result() = default;
  explicit Result(PGresult* r) : res(r) {}
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  Result(Result&& other) noexcept : res(other.res) { other.res = nullptr; }
  Result& operator=(Result&& other) noexcept {
    std::swap(res, other.res);
    return *this;
  }
  ~Result() { PQclear(res); }

  ExecStatusType status() const { return res != nullptr ? PQresultStatus(res) : PGRES_FATAL_ERROR; }
  bool ok() const { return status() == PGRES_COMMAND_OK || status() == PGRES_TUPLES_OK; }
  int rows() const { return res != nullptr ? PQntuples(res) : 0; }
  int columns() const { return res != nullptr ? PQnfields(res) : 0; }
  bool isNull(int row, int column) const { return PQgetisnull(res, row, column) != 0; }
  std::string text(int row, int column) const {
    return std::string(PQgetvalue(res, row, column), static_cast<std::size_t>(PQgetlength(res, row, column)));
  }
  std::string sqlState() const {
    const char* state = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    return state != nullptr ? state : "";
  }
};

// Parameters of one statement, as text; nullopt is SQL NULL.
using Params = std::vector<std::optional<std::string>>;

// What a connection of the pool carries beside it (libpq's instance data of the connection,
// made when the pool opens it and freed with it).
//
// Nothing is set for the session: the statement timeout and synchronous_commit are set by the
// first statement of every transaction, with set_config(…, true), for that transaction only. A
// pooler in transaction mode (pgbouncer) hands its server connections from client to client
// between transactions, so a SET for the session would land on one server connection of many
// and stay there for the clients after this one. Neither does the store use anything else a
// session keeps: its statements are unnamed (no prepared statement outlives its transaction),
// the schema's advisory lock is a transaction's (pg_advisory_xact_lock), and there is no
// LISTEN, temporary table or cursor.
struct Session {
  // The first statement of a transaction: "SELECT set_config(…), …". On a replica it also reads
  // how far the replica has replayed the primary's write-ahead log.
  std::string setup;
  // A replica's furthest replay position seen (its pool's); null on the primary.
  std::atomic<std::uint64_t>* replayed = nullptr;
  // Set for each call by the store (lend clears them):
  std::uint64_t needed = 0;   // a replica serves the call only once it has replayed this far
  bool recordCommit = false;  // after each commit, read the primary's WAL position into `committed`
  // Set by the calls:
  bool behind = false;         // the replica had not replayed `needed`: nothing was run on it
  std::uint64_t committed = 0;  // the WAL position after the last commit (recordCommit)
};

// The session of a connection the pool opened; null for any other.
Session* sessionOf(PGconn* conn);

// A WAL position as PostgreSQL writes it ("16/B374D848"); nullopt for anything else (NULL).
std::optional<std::uint64_t> parseWalPosition(const std::string& text);

// Runs `sql` with `params` (text in, text out). Outside a transaction, the session's setup goes
// first in the same round trip (libpq's pipeline, one Sync: one implicit transaction), and with
// recordCommit the two run between BEGIN and COMMIT followed by the WAL position. Inside one
// (after beginTransaction), the statement alone. On a replica that has not replayed `needed`
// (asked once more, in a round trip of its own, when the last position seen is short of it),
// nothing runs: the result is empty and `behind` set.
Result exec(PGconn* conn, const std::string& sql, const Params& params = {});

// BEGIN `how` (e.g. "ISOLATION LEVEL REPEATABLE READ READ ONLY") and the session's setup, in one
// round trip; on a replica short of `needed`, as exec. ok() when the transaction is open.
Result beginTransaction(PGconn* conn, const std::string& how = {});

// COMMIT, and with recordCommit the WAL position after it, in one round trip.
Result commitTransaction(PGconn* conn);

// What the messages of calls that cannot reach the database at the moment begin with.
inline constexpr const char* kUnavailablePrefix = "database unavailable: ";

// The error of a failed `result` on `conn` as the caller reports it: StoreCode::unavailable,
// kUnavailablePrefix and a plain reason when the database cannot be reached at the moment (a
// lost connection, a server shutting down or starting, a statement or lock timeout); else the
// code of its SQLSTATE (a full disk, a value the database cannot hold) with `what` and the
// database's message.
StoreError describeError(PGconn* conn, const Result& result, const std::string& what, int statementTimeoutMs);

// True when the error leaves the connection unusable (it is closed and a new one made).
bool connectionLost(PGconn* conn);

// What connecting needs.
struct ConnectSettings {
  std::string uri;       // libpq's URI, without a password
  std::string shown;     // the URI as messages show it
  std::string password;  // empty: libpq's own means (PGPASSFILE, ~/.pgpass)
  int statementTimeoutMs = 5000;
  int connectTimeoutSeconds = 5;
};

// A bounded pool of connections. A connection that has been idle is checked before it is lent
// (a server that restarted has closed it); a lost one is closed and replaced on the next call,
// so the pool reconnects by itself. A replica's pool also keeps how far the replica has
// replayed, as last seen.
class Pool {
 public:
  Pool(ConnectSettings settings, int size, bool replica = false)
      : settings_(std::move(settings)), size_(std::max(1, size)), replica_(replica) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() { close(); }

  /// Opens one connection now (to check the database at start); it joins the idle ones.
  StoreError connectOne();

  /// Lends a connection into `out`, waiting while every one is lent. `fresh` is set when it was
  /// just opened.
  StoreError lend(PGconn** out, bool* fresh);
  /// Takes back a lent connection; a lost one (or one left inside a transaction) is closed.
  void giveBack(PGconn* conn);

  /// What tryLend had.
  enum class Lent {
    connection,  // an idle connection, still open, into `out`
    room,        // none idle, but room for one more: the caller opens it (startConnection and
                 // adopt), and gives it back, or gives the room back when opening failed
    none,        // every connection is lent (or the pool is closing)
  };
  /// lend without waiting: for the write loop, which must never block. Without `mayOpen`, never
  /// Lent::room.
  Lent tryLend(PGconn** out, bool mayOpen = true);
  void giveRoomBack();
  /// Readies a connection opened on this pool's room (its notices dropped, its session made).
  StoreError adopt(PGconn* conn);
  /// Adds what is called, on the thread that gives it, whenever a connection or room is given
  /// back (the write loops' wakes).
  void onGivenBack(std::function<void()> wake) {
    MutexLock lock(mutex_);
    givenBack_.push_back(std::move(wake));
  }

  /// Waits for every lent connection and closes them all.
  void close();

  /// Connections lent at the moment.
  int lent() {
    MutexLock lock(mutex_);
    return open_ - static_cast<int>(idle_.size());
  }

  /// A replica's furthest replay position seen, and forgetting it (a replica that went away
  /// may come back having replayed less).
  std::uint64_t replayed() const { return replayed_.load(); }
  void forgetReplayed() { replayed_.store(0); }

  const ConnectSettings& settings() const { return settings_; }

 private:
  StoreError open(PGconn** out);
  void givenBack();

  const ConnectSettings settings_;
  const int size_;
  const bool replica_;
  std::atomic<std::uint64_t> replayed_{0};
  Mutex mutex_;
  CondVar returned_;
  std::vector<PGconn*> idle_ GUARDED_BY(mutex_);
  int open_ GUARDED_BY(mutex_) = 0;  // lent and idle
  bool closed_ GUARDED_BY(mutex_) = false;
  std::vector<std::function<void()>> givenBack_ GUARDED_BY(mutex_);
};

/// Begins opening a connection without waiting (libpq's PQconnectStartParams): null, or one
/// whose PQstatus is CONNECTION_BAD, when it cannot even begin.
PGconn* startConnection(const ConnectSettings& settings);
/// The error of a connection that could not be opened.
StoreError connectFailure(PGconn* conn, const ConnectSettings& settings);

/// Statements sent over libpq's asynchronous interface (PQsendQueryParams, PQpipelineSync,
/// PQconsumeInput, PQisBusy, PQflush over PQsocket) from one thread of the store's own, which
/// waits on every socket at once: each call runs on a connection of the pool lent without
/// waiting (or opened without waiting, PQconnectPoll), one call in flight on each, and the
/// connection is given back as its answer comes. No thread waits for the database meanwhile: a
/// call that finds every connection lent waits in the loop's own queue. A call is its session's
/// setup and its statement in one pipeline with one Sync, one implicit transaction, as exec
/// runs it (with recordCommit, between BEGIN and COMMIT and followed by the WAL position), so its
/// answer comes once the commit is on the server's disk (synchronous_commit on).
/// A store has one write loop for every four connections of its pool, at most this many.
inline constexpr int kMaxWriteLoops = 4;

class WriteLoop {
 public:
  /// What a call comes to: the statement's result, or the error that ended it (a lost
  /// connection, a connection that could not be opened, a statement the database refused).
  struct Outcome {
    Result result;
    StoreError error;
    std::uint64_t committed = 0;  // with recordCommit: the WAL position after the commit
  };
  struct Call {
    const char* sql = nullptr;
    Params params;
    std::string what;           // what a failure's message begins with, e.g. "cannot store memory"
    bool recordCommit = false;  // read the primary's WAL position after the commit (Session)
    std::function<void(Outcome)> done;  // called once, on the loop's thread
  };

  explicit WriteLoop(Pool& pool);
  WriteLoop(const WriteLoop&) = delete;
  WriteLoop& operator=(const WriteLoop&) = delete;
  ~WriteLoop();

  /// Sends `call` (from this thread when a connection is idle, else from the loop's once one
  /// is) and returns at once, without waiting for anything; `done` comes on the loop's thread
  /// (on this one when the send fails at once).
  void submit(Call call);
  /// Answers every call submitted (those still to run, once run), gives back every connection
  /// and ends the loop's thread; later calls are answered at once as failed.
  void stop();

 private:
  struct Link;
  void run();
  // Hands the waiting calls to connections, lent or opened as far as the pool allows.
  void startCalls();
  void send(Link& link);
  void advance(Link& link, short events);
  void readResults(Link& link);
  void connectFailed(Link& link, const StoreError& error);
  void finish(Link& link, Outcome outcome, bool keep);

  struct Wake;
  Pool& pool_;
  std::shared_ptr<Wake> wake_;  // submit and the pool's returns wake the loop through it
  Mutex mutex_;
  std::deque<Call> submitted_ GUARDED_BY(mutex_);
  // Calls sent by submit's thread on a connection it was lent, for the loop to wait on, and how
  // many submits are under way.
  std::vector<std::unique_ptr<Link>> sentHere_ GUARDED_BY(mutex_);
  int sending_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool stopped_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
  // The loop's own: the calls waiting for a connection, and the connections with a call.
  std::deque<Call> waiting_;
  std::vector<std::unique_ptr<Link>> links_;
};

// --- schema.cpp
// Creates the schema, or brings an older one to kSchemaVersion: each step in a transaction of
// its own under an advisory lock, so that services starting at once create it once.
std::string upgradeSchema(PGconn* conn, const ConnectSettings& settings);
// The schema version of the database; -1 with `error` set when it cannot be read.
int readSchemaVersion(PGconn* conn, const ConnectSettings& settings, std::string& error);

}  // namespace service::postgres
