// The PostgreSQL store's members table: a member's name and the hash of their key.
#include "service/store/postgres/postgres_store.h"

namespace service::postgres {

// ON CONFLICT names no column, so a clash with any unique constraint of the table inserts nothing
// and raises no error. Callers see that case as an empty error with done false.
MemberChange PostgresStore::addMember(const std::string& name, const std::string& keyHash) {
  MemberChange result;
  result.error = withWrite([&](PGconn* conn) -> StoreError {
    Result r = exec(conn, "INSERT INTO members (name, key_hash, added_at) VALUES ($1, $2, $3) ON CONFLICT DO NOTHING",
                    {name, keyHash, currentTimestamp()});
    if (!r.ok()) return fail(conn, r, "cannot add member");
    // libpq gives the affected row count as text: "1" for a new row, "0" when a conflict skipped
    // it.
    result.done = std::string(PQcmdTuples(r.res)) == "1";
    return {};
  });
  return result;
}

MemberChange PostgresStore::removeMember(const std::string& name) {
  MemberChange result;
  result.error = withWrite([&](PGconn* conn) -> StoreError {
    // The member and their sessions go together.
    Result begun = beginTransaction(conn);
    if (!begun.ok()) return failAndRollBack(conn, begun, "cannot remove member");
    Result r = exec(conn, "DELETE FROM members WHERE name = $1", {name});
    if (!r.ok()) return failAndRollBack(conn, r, "cannot remove member");
    // Set before the commit, so done means something only when error is empty. With no such member
    // the count is "0", yet the session deletes below still run and commit.
    result.done = std::string(PQcmdTuples(r.res)) != "0";
    for (const char* sql : {"DELETE FROM page_sessions WHERE member = $1", "DELETE FROM mcp_sessions WHERE member = $1"}) {
      Result ended = exec(conn, sql, {name});
      if (!ended.ok()) return failAndRollBack(conn, ended, "cannot remove member");
    }
    Result committed = commitTransaction(conn);
    if (!committed.ok()) return failAndRollBack(conn, committed, "cannot remove member");
    return {};
  });
  return result;
}

MemberList PostgresStore::listMembers() {
  MemberList result;
  result.error = withPrimary([&](PGconn* conn) -> StoreError {
    Result r = exec(conn, "SELECT name, added_at, default_scope FROM members ORDER BY name");
    if (!r.ok()) return fail(conn, r, "cannot list members");
    // Emptied here so that a repeated run of the lambda cannot list members twice.
    result.members.clear();
    for (int i = 0; i < r.rows(); ++i) {
      result.members.push_back(
          {r.text(i, 0), r.text(i, 1), parseScope(r.text(i, 2)).value_or(MemoryScope::private_)});
    }
    return {};
  });
  return result;
}

MemberLookup PostgresStore::findMember(const std::string& keyHash) {
  return memberWhere("SELECT name, default_scope FROM members WHERE key_hash = $1", keyHash, "cannot check the key");
}

MemberLookup PostgresStore::findMemberNamed(const std::string& name) {
  return memberWhere("SELECT name, default_scope FROM members WHERE name = $1", name, "cannot check the member");
}

// PostgreSQL counts rows matched, not values changed: setting the scope a member already has still
// gives "1" and done true, so false means that no member has this name.
MemberChange PostgresStore::setMemberScope(const std::string& name, MemoryScope scope) {
  MemberChange result;
  result.error = withWrite([&](PGconn* conn) -> StoreError {
    Result r = exec(conn, "UPDATE members SET default_scope = $2 WHERE name = $1", {name, std::string(scopeName(scope))});
    if (!r.ok()) return fail(conn, r, "cannot set the member's scope");
    result.done = std::string(PQcmdTuples(r.res)) != "0";
    return {};
  });
  return result;
}

// Shared by both lookups. The statement must take one parameter and select the name first and
// default_scope second, as the columns are read by position. No match is not an error: the name
// stays empty and error too.
MemberLookup PostgresStore::memberWhere(const char* sql, const std::string& value, const char* failure) {
  MemberLookup result;
  // On the primary: a member removed there is refused at once, whatever a standby has replayed.
  result.error = withPrimary([&](PGconn* conn) -> StoreError {
    Result r = exec(conn, sql, {value});
    if (!r.ok()) return fail(conn, r, failure);
    result.name.reset();
    if (r.rows() == 1) {
      result.name = r.text(0, 0);
      // A stored scope that parseScope does not recognise is treated as private.
      result.defaultScope = parseScope(r.text(0, 1)).value_or(MemoryScope::private_);
    }
    return {};
  });
  return result;
}

}  // namespace service::postgres
