// The PostgreSQL store's insides (not for use outside service/store/postgres/): results and
// parameters of libpq, the pool of connections, the schema and its upgrades.
//
//   connection.cpp  connecting, the pool, what an error means (lost connection or not)
//   schema.cpp      the tables, the text search configuration, upgrades under an advisory lock
// and postgres_store.h the store itself.
#pragma once

#include <libpq-fe.h>

#include <optional>
#include <string>
#include <vector>

#include "service/core/mutex.h"
#include "service/store/store.h"

namespace service::postgres {

// The schema this code writes (the row of table tolv_schema).
inline constexpr int kSchemaVersion = 4;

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

// Runs `sql` with `params` (text in, text out).
Result exec(PGconn* conn, const std::string& sql, const Params& params = {});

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
// so the pool reconnects by itself.
class Pool {
 public:
  Pool(ConnectSettings settings, int size) : settings_(std::move(settings)), size_(std::max(1, size)) {}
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

  const ConnectSettings& settings() const { return settings_; }

 private:
  StoreError open(PGconn** out);

  const ConnectSettings settings_;
  const int size_;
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
