// The memories' vectors on PostgreSQL (vectors.h): the table memory_vectors of schema 4, each
// vector a bytea of its floats, sent and read as hex text.
#include <string>
#include <unordered_map>

#include "service/store/postgres/postgres_store.h"

namespace service::postgres {

namespace {

std::string toHex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A bytea as PostgreSQL writes it in text ("\x" and hex digits).
std::string fromByteaText(const std::string& text) {
  std::string out;
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x') return out;
  out.reserve((text.size() - 2) / 2);
  for (std::size_t i = 2; i + 1 < text.size(); i += 2) {
    const int hi = hexValue(text[i]);
    const int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

}  // namespace

StoreError PostgresStore::pendingVectors(const std::string& model, std::int64_t afterId, int limit,
                                         std::vector<PendingText>& out) {
  out.clear();
  return withConnection(true, [&](PGconn* conn) -> StoreError {
    Result r = exec(conn,
                    "SELECT m.id, m.content, encode(m.identity, 'hex') FROM memories AS m WHERE m.id > $2"
                    " AND m.retired_at IS NULL AND NOT EXISTS"
                    " (SELECT 1 FROM memory_vectors AS v WHERE v.model = $1 AND v.memory_id = m.id)"
                    " ORDER BY m.id LIMIT $3",
                    {model, std::to_string(afterId), std::to_string(limit)});
    if (!r.ok()) return fail(conn, r, "cannot read the memories to embed");
    for (int i = 0; i < r.rows(); ++i) out.push_back({std::stoll(r.text(i, 0)), r.text(i, 1), r.text(i, 2)});
    return {};
  });
}

void PostgresStore::storeVectorsThen(std::string model, std::vector<MemoryVector> vectors,
                                     std::function<void(StoreError)> done) {
  const StoreError error = withConnection(false, [&](PGconn* conn) -> StoreError {
    Result begun(PQexec(conn, "BEGIN"));
    if (!begun.ok()) return fail(conn, begun, "cannot store vectors");
    Result locked = exec(conn, "SELECT pg_advisory_xact_lock(" + std::to_string(kVectorWriteLock) + ")");
    if (!locked.ok()) return failAndRollBack(conn, locked, "cannot store vectors");
    for (const MemoryVector& v : vectors) {
      Result stored = exec(conn,
                           "INSERT INTO memory_vectors (model, memory_id, vector)"
                           " SELECT $1, m.id, decode($3, 'hex') FROM memories AS m"
                           " WHERE m.id = $2 AND m.identity = decode($4, 'hex')"
                           " ON CONFLICT (model, memory_id) DO UPDATE SET vector = excluded.vector,"
                           " seq = nextval(pg_get_serial_sequence('memory_vectors', 'seq'))",
                           {model, std::to_string(v.id), toHex(vectorBytes(v.vector)), v.version});
      if (!stored.ok()) return failAndRollBack(conn, stored, "cannot store vectors");
    }
    Result committed(PQexec(conn, "COMMIT"));
    if (!committed.ok()) return fail(conn, committed, "cannot store vectors");
    return {};
  });
  done(error);
}

StoreError PostgresStore::readVectors(const std::string& model, std::int64_t afterMark, int limit,
                                      std::vector<MemoryVector>& out, std::int64_t& nextMark) {
  out.clear();
  nextMark = afterMark;
  return withConnection(true, [&](PGconn* conn) -> StoreError {
    Result r = exec(conn,
                    "SELECT seq, memory_id, vector FROM memory_vectors WHERE model = $1 AND seq > $2"
                    " ORDER BY seq LIMIT $3",
                    {model, std::to_string(afterMark), std::to_string(limit)});
    if (!r.ok()) return fail(conn, r, "cannot read vectors");
    for (int i = 0; i < r.rows(); ++i) {
      nextMark = std::stoll(r.text(i, 0));
      MemoryVector v;
      v.id = std::stoll(r.text(i, 1));
      const std::string bytes = fromByteaText(r.text(i, 2));
      v.vector = vectorFromBytes(bytes.data(), bytes.size());
      out.push_back(std::move(v));
    }
    return {};
  });
}

StoreError PostgresStore::vectorModels(std::vector<VectorModelCount>& out, std::int64_t& memories) {
  out.clear();
  memories = 0;
  return withConnection(true, [&](PGconn* conn) -> StoreError {
    Result count = exec(conn, "SELECT count(*) FROM memories WHERE retired_at IS NULL");
    if (!count.ok() || count.rows() != 1) return fail(conn, count, "cannot count vectors");
    memories = std::stoll(count.text(0, 0));
    Result r = exec(conn, "SELECT model, count(*) FROM memory_vectors GROUP BY model ORDER BY model");
    if (!r.ok()) return fail(conn, r, "cannot count vectors");
    for (int i = 0; i < r.rows(); ++i) out.push_back({r.text(i, 0), std::stoll(r.text(i, 1))});
    return {};
  });
}

StoreError PostgresStore::dropVectors(const std::string& model) {
  return withConnection(false, [&](PGconn* conn) -> StoreError {
    Result r = exec(conn, "DELETE FROM memory_vectors WHERE model = $1", {model});
    if (!r.ok()) return fail(conn, r, "cannot forget vectors");
    return {};
  });
}

StoreError PostgresStore::filterMemories(const SearchFilter& filter, const std::vector<std::int64_t>& ids,
                                         std::vector<SearchHit>& out) {
  out.clear();
  if (ids.empty()) return {};
  std::string list = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) list += (i > 0 ? "," : "") + std::to_string(ids[i]);
  list += "}";
  Params params{list};
  addFilter(params, filter.project, filter.type, filter.tags, filter.author, filter.since, filter.until, filter.viewer);
  // a search finds live memories only
  const std::string sql = std::string("SELECT ") + kRowColumns + " FROM memories AS m WHERE m.id = ANY($1::bigint[]) AND " +
                          filterSql(2, RetiredMemories::hidden, filter.noProject);
  return withConnection(true, [&](PGconn* conn) -> StoreError {
    Result r = exec(conn, sql, params);
    if (!r.ok()) return fail(conn, r, "cannot search");
    std::unordered_map<std::int64_t, SearchHit> found;
    for (int i = 0; i < r.rows(); ++i) {
      SearchHit hit;
      hit.row = readRow(r, i);
      const std::int64_t id = hit.row.id;
      found.emplace(id, std::move(hit));
    }
    // in the order asked for
    for (const std::int64_t id : ids) {
      if (auto it = found.find(id); it != found.end()) out.push_back(std::move(it->second));
    }
    return {};
  });
}

}  // namespace service::postgres
