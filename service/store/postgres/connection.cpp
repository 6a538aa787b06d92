// Connections to PostgreSQL: opening one with the store's settings, the pool, and what an
// error means.
#include <libpq-events.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "service/store/postgres/postgres_internal.h"

namespace service::postgres {

namespace {

// libpq writes notices (a query of stop words only, a NOTICE of a schema step) to standard
// error by default; the store has nothing to say about them.
void ignoreNotice(void*, const char*) {}

std::string trimmed(const char* message) {
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // libpq's multi-line messages read better on one line.
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// Class 08 (connection exception), the server shutting down or starting (57P01-57P03), too
// many connections (53300), serialization failures and deadlocks (40001, 40P01).
bool isUnavailableState(const std::string& state) {
  return state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03" || state == "53300" ||
         state == "40001" || state == "40P01";
}

// What a failure with SQLSTATE `state` comes to, once the ones that mean the database cannot be
// reached are told apart: a full disk (53100), a value the database cannot hold (a character
// it has no code for, 22021 and 22P05; a text too long for its full-text index, 54000), else failed.
StoreCode codeOfState(const std::string& state) {
  if (state == "53100") return StoreCode::full;
  if (state == "22021" || state == "22P05" || state == "54000") return StoreCode::badInput;
  return StoreCode::failed;
}

// An idle connection on which something arrived, or whose socket was closed, is not lent:
// nothing is sent to a connection that waits for no answer but a server's goodbye.
bool stillOpen(PGconn* conn) {
  if (PQstatus(conn) != CONNECTION_OK || PQtransactionStatus(conn) != PQTRANS_IDLE) return false;
  pollfd fd{PQsocket(conn), POLLIN, 0};
  return ::poll(&fd, 1, 0) == 0;
}

// The event procedure the pool's sessions hang on: it frees a session with its connection.
int sessionEvents(PGEventId event, void* info, void*) {
  if (event == PGEVT_CONNDESTROY) {
    auto* destroyed = static_cast<PGEventConnDestroy*>(info);
    delete static_cast<Session*>(PQinstanceData(destroyed->conn, sessionEvents));
  }
  return 1;
}

bool send(PGconn* conn, const char* sql, const std::vector<const char*>& values = {}) {
  return PQsendQueryParams(conn, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0) ==
         1;
}

void noteReplayed(const Session& session, const Result& r, int column) {
  if (session.replayed == nullptr || !r.ok() || r.rows() != 1 || r.isNull(0, column)) return;
  const auto position = parseWalPosition(r.text(0, column));
  if (!position) return;
  std::uint64_t seen = session.replayed->load();
  while (seen < *position && !session.replayed->compare_exchange_weak(seen, *position)) {
  }
}

// On a replica whose last replay position seen is short of what the call needs: asks it once
// more. False, with `out` set, when the call is not to run there: `behind` set (out empty), or
// the question failed (out its error).
bool caughtUp(PGconn* conn, Session& session, Result& out) {
  if (session.replayed == nullptr || session.needed <= session.replayed->load()) return true;
  Result asked(PQexecParams(conn, "SELECT pg_last_wal_replay_lsn()::text", 0, nullptr, nullptr, nullptr, nullptr, 0));
  if (!asked.ok()) {
    out = std::move(asked);
    return false;
  }
  noteReplayed(session, asked, 0);
  if (session.needed <= session.replayed->load()) return true;
  session.behind = true;
  out = Result();
  return false;
}

// The statement after the session's setup, in one pipeline with one Sync (see exec).
Result pipelined(PGconn* conn, Session& session, const std::string& sql, const std::vector<const char*>& values) {
  if (PQenterPipelineMode(conn) != 1) return Result();
  const bool wrapped = session.recordCommit;
  std::vector<const char*> statements;
  if (wrapped) statements.push_back("BEGIN");
  const std::size_t setup = statements.size();
  statements.push_back(session.setup.c_str());
  const std::size_t main = statements.size();
  statements.push_back(sql.c_str());
  if (wrapped) {
    statements.push_back("COMMIT");
    statements.push_back("SELECT pg_current_wal_lsn()::text");
  }
  bool sent = true;
  for (std::size_t i = 0; i < statements.size() && sent; ++i) {
    sent = i == main ? send(conn, statements[i], values) : send(conn, statements[i]);
  }
  sent = sent && PQpipelineSync(conn) == 1;
  std::vector<Result> results(statements.size());
  if (sent) {
    // Each statement's result and a null after it, then the Sync's.
    for (auto& result : results) {
      for (PGresult* r = PQgetResult(conn); r != nullptr; r = PQgetResult(conn)) {
        if (result.res == nullptr) {
          result = Result(r);
        } else {
          PQclear(r);
        }
      }
      if (PQstatus(conn) != CONNECTION_OK) break;
    }
    // The Sync's answer: the implicit transaction committed (a failed commit answers an error
    // first). Without it nothing is known to be committed, whatever the statement answered.
    sent = false;
    for (int nulls = 0; PQstatus(conn) == CONNECTION_OK && nulls < 2;) {
      Result synced(PQgetResult(conn));
      if (synced.res == nullptr) {
        ++nulls;  // the one after a failed commit's error; two in a row: nothing more is coming
        continue;
      }
      nulls = 0;
      if (synced.status() == PGRES_PIPELINE_SYNC) {
        sent = true;
        break;
      }
      if (!synced.ok()) results.push_back(std::move(synced));
    }
    if (PQstatus(conn) != CONNECTION_OK) sent = false;
  }
  // A connection that cannot leave the pipeline (lost, or a message unsent) is not lent again
  // (Pool::giveBack).
  PQexitPipelineMode(conn);
  if (wrapped && PQtransactionStatus(conn) == PQTRANS_INERROR) Result rollback(PQexec(conn, "ROLLBACK"));
  // The first failure is the answer (a statement after it was not run).
  if (!sent) {
    for (auto& result : results) {
      if (result.res != nullptr && !result.ok() && result.status() != PGRES_PIPELINE_ABORTED) {
        return std::move(result);
      }
    }
    return Result();  // the connection was lost: libpq's message says why
  }
  for (auto& result : results) {
    if (result.status() != PGRES_PIPELINE_ABORTED && !result.ok()) return std::move(result);
  }
  for (auto& result : results) {
    if (!result.ok()) return std::move(result);
  }
  noteReplayed(session, results[setup], 2);
  if (wrapped) {
    const Result& position = results.back();
    if (position.rows() == 1 && !position.isNull(0, 0)) {
      session.committed = parseWalPosition(position.text(0, 0)).value_or(session.committed);
    }
  }
  return std::move(results[main]);
}

}  // namespace

Session* sessionOf(PGconn* conn) { return static_cast<Session*>(PQinstanceData(conn, sessionEvents)); }

std::optional<std::uint64_t> parseWalPosition(const std::string& text) {
  unsigned high = 0;
  unsigned low = 0;
  int length = 0;
  if (std::sscanf(text.c_str(), "%8X/%8X%n", &high, &low, &length) != 2 ||
      length != static_cast<int>(text.size())) {
    return std::nullopt;
  }
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

Result exec(PGconn* conn, const std::string& sql, const Params& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  Session* session = sessionOf(conn);
  if (session != nullptr && PQtransactionStatus(conn) == PQTRANS_IDLE) {
    if (session->behind) return Result();
    if (Result refused; !caughtUp(conn, *session, refused)) return refused;
    return pipelined(conn, *session, sql, values);
  }
  return Result(
      PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
}

Result beginTransaction(PGconn* conn, const std::string& how) {
  Session* session = sessionOf(conn);
  if (session == nullptr) return Result(PQexec(conn, ("BEGIN " + how).c_str()));
  if (session->behind) return Result();
  if (Result refused; !caughtUp(conn, *session, refused)) return refused;
  // One Query message: the reply to the last statement (or to the first that failed).
  Result begun(PQexec(conn, ("BEGIN " + how + "; " + session->setup).c_str()));
  noteReplayed(*session, begun, 2);
  return begun;
}

Result commitTransaction(PGconn* conn) {
  Session* session = sessionOf(conn);
  if (session == nullptr || !session->recordCommit) return Result(PQexec(conn, "COMMIT"));
  Result committed(PQexec(conn, "COMMIT; SELECT pg_current_wal_lsn()::text"));
  if (committed.ok() && committed.rows() == 1 && !committed.isNull(0, 0)) {
    session->committed = parseWalPosition(committed.text(0, 0)).value_or(session->committed);
  }
  return committed;
}

bool connectionLost(PGconn* conn) { return conn == nullptr || PQstatus(conn) != CONNECTION_OK; }

StoreError describeError(PGconn* conn, const Result& result, const std::string& what, int statementTimeoutMs) {
  const std::string state = result.sqlState();
  // A statement cancelled by the timeout, or a lock not had in time.
  if (state == "57014" || state == "55P03") {
    return {StoreCode::unavailable, std::string(kUnavailablePrefix) + what + ": the database did not answer within " +
                                        std::to_string(statementTimeoutMs) +
                                        " ms (a lock held elsewhere, or an overloaded server)"};
  }
  // Every error the server reports carries an SQLSTATE; one without comes from libpq itself,
  // which means the connection failed (it may not have marked the connection bad yet: a server
  // that closes the socket mid-statement is seen so).
  if (connectionLost(conn) || isUnavailableState(state) || state.empty()) {
    std::string reason = trimmed(result.res != nullptr ? PQresultErrorMessage(result.res) : nullptr);
    if (reason.empty()) reason = trimmed(PQerrorMessage(conn));
    return {StoreCode::unavailable, std::string(kUnavailablePrefix) + what +
                                        ": the connection to the database was lost" +
                                        (reason.empty() ? "" : " (" + reason + ")")};
  }
  std::string message = trimmed(result.res != nullptr ? PQresultErrorMessage(result.res) : PQerrorMessage(conn));
  return {codeOfState(state), what + ": " + (message.empty() ? "unknown database error" : message)};
}

StoreError Pool::open(PGconn** out) {
  const std::string timeout = std::to_string(settings_.connectTimeoutSeconds);
  std::vector<const char*> keywords = {"dbname", "connect_timeout", "application_name", "client_encoding"};
  std::vector<const char*> values = {settings_.uri.c_str(), timeout.c_str(), "tolv-memory-service", "UTF8"};
  if (!settings_.password.empty()) {
    keywords.push_back("password");
    values.push_back(settings_.password.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectdbParams(keywords.data(), values.data(), 1);
  if (conn == nullptr) {
    return {StoreCode::unavailable,
            std::string(kUnavailablePrefix) + "cannot connect to " + settings_.shown + ": out of memory"};
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    StoreError error{StoreCode::unavailable, std::string(kUnavailablePrefix) + "cannot connect to " + settings_.shown +
                                                 ": " + trimmed(PQerrorMessage(conn))};
    PQfinish(conn);
    return error;
  }
  PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
  // Every commit is answered only once it is on the server's disk; a statement waits no
  // longer than the timeout (for a lock another program holds, say). Both for each
  // transaction (see Session).
  auto session = std::make_unique<Session>();
  session->setup = "SELECT set_config('statement_timeout', '" +
                   std::to_string(std::max(0, settings_.statementTimeoutMs)) +
                   "', true), set_config('synchronous_commit', 'on', true)";
  if (replica_) {
    session->setup += ", pg_last_wal_replay_lsn()::text";
    session->replayed = &replayed_;
  }
  if (PQregisterEventProc(conn, sessionEvents, "tolv-memory-service", nullptr) != 1 ||
      PQsetInstanceData(conn, sessionEvents, session.get()) != 1) {
    PQfinish(conn);
    return {StoreCode::failed, "cannot set up the connection to " + settings_.shown};
  }
  session.release();  // the connection's now: freed by sessionEvents
  *out = conn;
  return {};
}

StoreError Pool::connectOne() {
  PGconn* conn = nullptr;
  if (auto error = open(&conn); !error.empty()) return error;
  MutexLock lock(mutex_);
  ++open_;
  idle_.push_back(conn);
  return {};
}

StoreError Pool::lend(PGconn** out, bool* fresh) {
  PGconn* conn = nullptr;
  {
    MutexLock lock(mutex_);
    for (;;) {
      if (closed_) return {StoreCode::failed, "store is closing"};
      while (!idle_.empty()) {
        PGconn* candidate = idle_.back();
        idle_.pop_back();
        if (stillOpen(candidate)) {
          conn = candidate;
          break;
        }
        PQfinish(candidate);
        --open_;
      }
      if (conn != nullptr || open_ < size_) break;
      returned_.wait(lock);
    }
    if (conn == nullptr) ++open_;  // this call opens the new one
  }
  *fresh = conn == nullptr;
  if (conn == nullptr) {
    if (auto error = open(&conn); !error.empty()) {
      {
        MutexLock lock(mutex_);
        --open_;
      }
      returned_.notifyOne();
      return error;
    }
  }
  if (Session* session = sessionOf(conn); session != nullptr) {
    session->needed = 0;
    session->recordCommit = false;
    session->behind = false;
    session->committed = 0;
  }
  *out = conn;
  return {};
}

void Pool::giveBack(PGconn* conn) {
  const bool usable = !connectionLost(conn) && PQtransactionStatus(conn) == PQTRANS_IDLE &&
                      PQpipelineStatus(conn) == PQ_PIPELINE_OFF;
  {
    MutexLock lock(mutex_);
    if (usable && !closed_) {
      idle_.push_back(conn);
      conn = nullptr;
    } else {
      --open_;
    }
  }
  if (conn != nullptr) PQfinish(conn);
  returned_.notifyAll();
}

void Pool::close() {
  MutexLock lock(mutex_);
  closed_ = true;
  returned_.notifyAll();  // calls waiting for a connection give up
  for (PGconn* conn : idle_) {
    PQfinish(conn);
    --open_;
  }
  idle_.clear();
  while (open_ > 0) returned_.wait(lock);
}

}  // namespace service::postgres
