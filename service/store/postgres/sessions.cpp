// The PostgreSQL store's sessions of the HTTP interfaces (store.h; the tables of the sessions'
// schema step), the count of memories and the readiness question. Sessions are read and written on the
// primary: a sign-out there ends the session at once for every process, whatever a standby has
// replayed.
#include "service/store/postgres/postgres_store.h"

namespace service::postgres {

StoreError PostgresStore::runInTransaction(PGconn* conn, const std::vector<std::pair<const char*, Params>>& steps,
                                           const std::string& what) {
  Result begun = beginTransaction(conn);
  if (!begun.ok()) return failAndRollBack(conn, begun, what);
  for (const auto& [sql, params] : steps) {
    Result r = exec(conn, sql, params);
    if (!r.ok()) return failAndRollBack(conn, r, what);
  }
  Result committed = commitTransaction(conn);
  if (!committed.ok()) return failAndRollBack(conn, committed, what);
  return {};
}

MemoryCount PostgresStore::totalMemories() {
  MemoryCount counted;
  counted.error = withConnection(true, [&](PGconn* conn) -> StoreError {
    Result r = exec(conn, "SELECT count(*) FROM memories");
    if (!r.ok() || r.rows() != 1) return fail(conn, r, "cannot count memories");
    counted.count = std::stoll(r.text(0, 0));
    return {};
  });
  return counted;
}

StoreError PostgresStore::ping() {
  return withPrimary([&](PGconn* conn) -> StoreError {
    Result r = exec(conn, "SELECT 1");
    if (!r.ok()) return fail(conn, r, "cannot reach the database");
    return {};
  });
}

StoreError PostgresStore::openPageSession(const PageSessionRecord& session, std::int64_t now, std::size_t total,
                                          std::size_t perMember) {
  const char* what = "cannot open a session";
  return withWrite([&](PGconn* conn) -> StoreError {
    // Past their time; then the member's oldest beyond their bound, then the oldest of all.
    const std::vector<std::pair<const char*, Params>> steps = {
        {"DELETE FROM page_sessions WHERE expires_at <= $1", {std::to_string(now)}},
        {"DELETE FROM page_sessions WHERE seq IN (SELECT seq FROM page_sessions WHERE member = $1"
         " ORDER BY expires_at DESC, seq DESC OFFSET $2)",
         {session.member, std::to_string(perMember - 1)}},
        {"DELETE FROM page_sessions WHERE seq IN (SELECT seq FROM page_sessions"
         " ORDER BY expires_at DESC, seq DESC OFFSET $1)",
         {std::to_string(total - 1)}},
        {"INSERT INTO page_sessions (token_hash, member, key_hash, identity, expires_at) VALUES ($1, $2, $3, $4, $5)",
         {session.tokenHash, session.member, session.keyHash, session.identity ? "true" : "false",
          std::to_string(session.expiresAt)}},
    };
    return runInTransaction(conn, steps, what);
  });
}

PageSessionLookup PostgresStore::findPageSession(const std::string& tokenHash, std::int64_t now) {
  PageSessionLookup found;
  found.error = withPrimary([&](PGconn* conn) -> StoreError {
    Result r = exec(conn,
                    "SELECT member, key_hash, identity, expires_at FROM page_sessions WHERE token_hash = $1"
                    " AND expires_at > $2",
                    {tokenHash, std::to_string(now)});
    if (!r.ok()) return fail(conn, r, "cannot read the session");
    found.session.reset();
    if (r.rows() == 1) {
      found.session = PageSessionRecord{tokenHash, r.text(0, 0), r.text(0, 1), r.text(0, 2) == "t",
                                        std::stoll(r.text(0, 3))};
    }
    return {};
  });
  return found;
}

SessionChange PostgresStore::endPageSessions(bool byKey, const std::string& value) {
  SessionChange change;
  change.error = withWrite([&](PGconn* conn) -> StoreError {
    Result r = exec(conn,
                    byKey ? "DELETE FROM page_sessions WHERE key_hash = $1"
                          : "DELETE FROM page_sessions WHERE token_hash = $1",
                    {value});
    if (!r.ok()) return fail(conn, r, "cannot end the session");
    change.ended = std::stoll(PQcmdTuples(r.res));
    return {};
  });
  return change;
}

StoreError PostgresStore::openMcpSession(const McpSessionRecord& session, std::int64_t idleBefore,
                                         std::size_t maxSessions) {
  const char* what = "cannot open an MCP session";
  return withWrite([&](PGconn* conn) -> StoreError {
    const std::vector<std::pair<const char*, Params>> steps = {
        {"DELETE FROM mcp_sessions WHERE used_at < $1", {std::to_string(idleBefore)}},
        {"DELETE FROM mcp_sessions WHERE seq IN (SELECT seq FROM mcp_sessions ORDER BY used_at DESC, seq DESC"
         " OFFSET $1)",
         {std::to_string(maxSessions - 1)}},
        {"INSERT INTO mcp_sessions (id_hash, member, state, used_at) VALUES ($1, $2, $3, $4)",
         {session.idHash, session.member, session.state, std::to_string(session.usedAt)}},
    };
    return runInTransaction(conn, steps, what);
  });
}

McpSessionLookup PostgresStore::useMcpSession(const std::string& idHash, const std::string& member, std::int64_t now,
                                              std::int64_t idleBefore, std::int64_t noteBefore) {
  McpSessionLookup found;
  found.error = withPrimary([&](PGconn* conn) -> StoreError {
    Result r = exec(conn, "SELECT state, used_at FROM mcp_sessions WHERE id_hash = $1 AND member = $2 AND used_at >= $3",
                    {idHash, member, std::to_string(idleBefore)});
    if (!r.ok()) return fail(conn, r, "cannot read the MCP session");
    found.session.reset();
    if (r.rows() == 1) found.session = McpSessionRecord{idHash, member, r.text(0, 0), std::stoll(r.text(0, 1))};
    return {};
  });
  if (!found.session || found.session->usedAt >= noteBefore) return found;
  // In use again: noted once in a while. A failure to note it does not fail the request.
  withWrite([&](PGconn* conn) -> StoreError {
    Result r = exec(conn, "UPDATE mcp_sessions SET used_at = $1 WHERE id_hash = $2", {std::to_string(now), idHash});
    if (!r.ok()) return fail(conn, r, "cannot note the MCP session's use");
    return {};
  });
  found.session->usedAt = now;
  return found;
}

SessionChange PostgresStore::saveMcpSession(const std::string& idHash, const std::string& state) {
  SessionChange change;
  change.error = withWrite([&](PGconn* conn) -> StoreError {
    Result r = exec(conn, "UPDATE mcp_sessions SET state = $1 WHERE id_hash = $2", {state, idHash});
    if (!r.ok()) return fail(conn, r, "cannot keep the MCP session");
    return {};
  });
  return change;
}

SessionChange PostgresStore::endMcpSession(const std::string& idHash, const std::string& member) {
  SessionChange change;
  change.error = withWrite([&](PGconn* conn) -> StoreError {
    Result r = exec(conn, "DELETE FROM mcp_sessions WHERE id_hash = $1 AND member = $2", {idHash, member});
    if (!r.ok()) return fail(conn, r, "cannot end the MCP session");
    change.ended = std::stoll(PQcmdTuples(r.res));
    return {};
  });
  return change;
}

}  // namespace service::postgres
