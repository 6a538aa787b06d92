// The PostgreSQL store's insides (not for use outside service/store/postgres/): results and
// parameters of libpq, the pool of connections, the schema and its upgrades.
//
//   connection.cpp  connecting, the pool, each transaction's settings, what an error means
//   schema.cpp      the tables, the text search configuration, upgrades under an advisory lock
// and postgres_store.h the store itself.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/core/mutex.h"
#include "service/store/store.h"

namespace service::postgres {

// The schema this code writes (the row of table tolv_schema): 1 the memories, 2 their authors
// and the members, 3 the fields and identifier parts, 4 the updated and retired times, revisions
// and mirrored files, 5 scripts without spaces split by character, 6 each memory's scope and each
// member's default scope.
inline constexpr int kSchemaVersion = 6;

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

  const ConnectSettings settings_;
  const int size_;
  const bool replica_;
  std::atomic<std::uint64_t> replayed_{0};
  Mutex mutex_;
  CondVar returned_;
  std::vector<PGconn*> idle_ GUARDED_BY(mutex_);
  int open_ GUARDED_BY(mutex_) = 0;  // lent and idle
  bool closed_ GUARDED_BY(mutex_) = false;
};

// --- schema.cpp
// Creates the schema, or brings an older one to kSchemaVersion: each step in a transaction of
// its own under an advisory lock, so that services starting at once create it once.
std::string upgradeSchema(PGconn* conn, const ConnectSettings& settings);
// The schema version of the database; -1 with `error` set when it cannot be read.
int readSchemaVersion(PGconn* conn, const ConnectSettings& settings, std::string& error);

}  // namespace service::postgres
