// The PostgreSQL store's reads of one memory by id, and its listings.
#include <algorithm>

#include "service/core/text.h"
#include "service/store/postgres/postgres_store.h"

namespace service::postgres {

GetResult PostgresStore::get(std::int64_t id, const Viewer& viewer) {
  GetResult result;
  result.error = withConnection(true, [&](PGconn* conn) -> StoreError {
    Result r = exec(conn, std::string("SELECT ") + kRowColumns + " FROM memories AS m WHERE m.id = $1" + visibleSql("$2"),
                    {std::to_string(id), viewerParam(viewer)});
    if (!r.ok()) return fail(conn, r, "cannot read memory");
    if (r.rows() != 1) return memoryNotFound(id);
    result.memory = readRow(r, 0);
    return {};
  });
  return result;
}

ListResult PostgresStore::list(const ListFilter& filter) {
  ListResult result;
  const std::size_t each = filter.contentBytesEach;
  const std::size_t total = filter.contentBytesTotal;
  // The content is read only as far as the bounds need: `left` counts characters, each at
  // least one byte, so the first N characters hold the first N bytes (cut below at a UTF-8
  // boundary). Without a cut for each row, the rows after the first that passes the total are
  // not sent ($4: the bytes of the rows before each, from octet_length, which reads no content).
  const std::size_t cut = each > 0 && total > 0 ? std::min(each, total) : std::max(each, total);
  std::string columns = kRowColumns;
  columns.replace(columns.find("m.content"), 9,
                  "CASE WHEN $3::int > 0 THEN left(m.content, $3::int) ELSE m.content END");
  Params params{filter.beforeId ? std::optional<std::string>(std::to_string(*filter.beforeId)) : std::nullopt,
                std::to_string(std::max(0, filter.limit)), std::to_string(std::min<std::size_t>(cut, 1u << 30)),
                total > 0 && each == 0 ? std::optional<std::string>(std::to_string(total)) : std::nullopt};
  addFilter(params, filter.project, filter.type, filter.tags, filter.author, filter.since, filter.until, filter.viewer);
  // In updated order the cursor is the pair ($12 the updated time, $1 the id), which the index
  // of updated times serves; the order is byte order, as SQLite's.
  const bool byUpdate = filter.order == ListOrder::updated;
  params.push_back(byUpdate ? filter.beforeUpdated : std::nullopt);
  const std::string order = byUpdate ? "m.updated_at COLLATE \"C\" DESC, m.id DESC" : "m.id DESC";
  const std::string cursor =
      byUpdate ? "($12::text IS NULL OR m.updated_at COLLATE \"C\" < $12 OR (m.updated_at = $12 AND"
                 " ($1::bigint IS NULL OR m.id < $1)))"
               : "($1::bigint IS NULL OR m.id < $1) AND $12::text IS NULL";
  const std::string sql =
      "SELECT * FROM (SELECT " + columns +
      ", octet_length(m.content) AS bytes, coalesce(sum(octet_length(m.content))"
      " OVER (ORDER BY " + order + " ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING), 0) AS before"
      " FROM memories AS m WHERE " + cursor + " AND " +
      filterSql(5, filter.retired, filter.noProject) + " ORDER BY " + order +
      " LIMIT $2) AS w WHERE $4::bigint IS NULL OR w.before <= $4::bigint ORDER BY " +
      (byUpdate ? "w.updated_at COLLATE \"C\" DESC, w.id DESC" : "w.id DESC");
  result.error = withConnection(true, [&](PGconn* conn) -> StoreError {
    Result r = exec(conn, sql, params);
    if (!r.ok()) return fail(conn, r, "cannot list memories");
    result = ListResult{};
    std::size_t contentBytes = 0;
    for (int i = 0; i < r.rows(); ++i) {
      StoredMemory row = readRow(r, i);
      std::string& text = row.memory.content;
      std::size_t bytes = std::stoull(r.text(i, kRowColumnCount));
      if (each > 0) {
        text.resize(cutUtf8(text, each).size());
        bytes = text.size();
      }
      if (total > 0 && contentBytes + bytes > total) {
        result.more = true;
        // A first row larger than the whole bound comes cut, so that the listing goes on.
        if (!result.memories.empty()) break;
        text.resize(cutUtf8(text, total).size());
        result.firstCut = true;
        result.memories.push_back(std::move(row));
        break;
      }
      contentBytes += bytes;
      result.memories.push_back(std::move(row));
    }
    return {};
  });
  if (!result.error.empty()) result = ListResult{{}, false, false, result.error};
  return result;
}

}  // namespace service::postgres
