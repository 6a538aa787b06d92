// What the PostgreSQL store reads about its memories as a whole: counts per project, type, tag
// and week, the heading lines findRepeatedHeadings groups, and stored values for completion.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "service/core/clock.h"
#include "service/core/text.h"
#include "service/store/postgres/postgres_store.h"

namespace service::postgres {

namespace {

// The Monday (YYYY-MM-DD) of the week of a stored time, as SQLite's
// date(day, 'weekday 0', '-6 days') gives it; nullopt when it does not begin with a date.
std::optional<std::string> mondayOf(const std::string& day) {
  // A day counts only when the whole text is a date: sscanf must fill exactly three values. In
  // "2024-01-1x" the x lands in rest, sscanf returns 4, and the text is refused.
  unsigned y = 0, m = 0, d = 0;
  char rest = 0;
  if (day.size() != 10 || std::sscanf(day.c_str(), "%4u-%2u-%2u%c", &y, &m, &d, &rest) != 3 || day[4] != '-' ||
      day[7] != '-') {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{year(static_cast<int>(y)), month(m), std::chrono::day(d)};
  // The pattern lets through days that are on no calendar, such as 2023-02-30. Without this check
  // sys_days would turn that one into March 2 and count it in a week it does not name.
  if (!date.ok()) return std::nullopt;
  const sys_days days{date};
  // iso_encoding runs from 1 for Monday to 7 for Sunday, so one less is the number of days to go
  // back. 2024-05-01, a Wednesday, gives 3 - 1 = 2 and so 2024-04-29; the Sunday 2024-05-05 goes
  // back six days to the same Monday.
  const year_month_day monday{days - std::chrono::days((weekday(days).iso_encoding() - 1))};
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(monday.year()),
                static_cast<unsigned>(monday.month()), static_cast<unsigned>(monday.day()));
  return std::string(out);
}

}  // namespace

// Builds the queries first, then runs them one after another in a single read-only transaction and
// folds the days into weeks here. Without a project, $1 is null and memories of every project
// count. After a failure the lists read before it may still be filled, so the error is to be
// looked at first.
StoreCounts PostgresStore::counts(const std::optional<std::string>& project, int maxTags, WeeksBy weeks,
                                  const Viewer& viewer) {
  StoreCounts counts;
  const std::string what = "cannot count memories";
  // The memories every count is of: of the project asked for, live, and seen by the viewer ($2).
  const std::string where =
      " FROM memories AS m WHERE ($1::text IS NULL OR m.project = $1) AND m.retired_at IS NULL" + visibleSql("$2");
  // Groups in byte order among equal counts, no project first, as SQLite orders them.
  const auto grouped = [&](const std::string& column) {
    // The column becomes part of the SQL text and is not a parameter, so it has to be a fixed name
    // from this code; "type" is the one passed below.
    return "SELECT g.k, g.n FROM (SELECT m." + column + " AS k, count(*) AS n" + where + " GROUP BY m." + column +
           ") AS g ORDER BY g.n DESC, g.k COLLATE \"C\" NULLS FIRST";
  };
  // jsonb_array_elements raises an error on anything but an array, so the CASE gives it an empty
  // one instead. Elements are counted, not memories: a memory whose tags were ["a", "a"] would add
  // 2 to a. The limit takes $2 here, which moves the viewer to $3, and a null limit means no
  // limit.
  const std::string tags =
      "SELECT g.k, g.n FROM (SELECT e.value #>> '{}' AS k, count(*) AS n FROM memories AS m, jsonb_array_elements("
      "CASE WHEN jsonb_typeof(m.tags) = 'array' THEN m.tags ELSE '[]'::jsonb END) AS e(value)"
      " WHERE ($1::text IS NULL OR m.project = $1) AND m.retired_at IS NULL AND jsonb_typeof(e.value) = 'string'" +
      visibleSql("$3") +
      " GROUP BY 1) AS g"
      " ORDER BY g.n DESC, g.k COLLATE \"C\" LIMIT $2::bigint";
  // The only query with four columns, by which read below knows that it carries the two times.
  const std::string projects =
      "SELECT g.k, g.n, g.stored, g.updated FROM (SELECT m.project AS k, count(*) AS n, max(m.stored_at COLLATE \"C\")"
      " AS stored, max(m.updated_at COLLATE \"C\") AS updated" + where +
      " GROUP BY m.project) AS g ORDER BY g.n DESC, g.k COLLATE \"C\" NULLS FIRST";
  // The first ten characters of the stored time are its date. Grouping by day in the database
  // leaves one row per day to fold into weeks, not one per memory.
  const std::string days = std::string("SELECT substr(") + (weeks == WeeksBy::updated ? "m.updated_at" : "m.stored_at") +
                           ", 1, 10), count(*)" + where + " GROUP BY 1";
  counts.error = withConnection(true, [&](PGconn* conn) -> StoreError {
    // Starts from nothing on each run of the body, as read appends to the lists. The error is
    // assigned after the body has returned, so this reset cannot wipe it.
    counts = StoreCounts{};
    // Every read of one answer sees the same commit.
    Result begun = beginTransaction(conn, "ISOLATION LEVEL REPEATABLE READ READ ONLY");
    if (!begun.ok()) return fail(conn, begun, what);
    // Appends one CountRow per row: the key from column 0, left unset when it is null, and the
    // count from column 1. Inside the open transaction exec sends the statement alone, since
    // beginTransaction has already applied the session's setup.
    const auto read = [&](const std::string& sql, const Params& params, std::vector<CountRow>& out) -> StoreError {
      Result r = exec(conn, sql, params);
      if (!r.ok()) return fail(conn, r, what);
      for (int i = 0; i < r.rows(); ++i) {
        CountRow row;
        if (!r.isNull(i, 0)) row.key = r.text(i, 0);
        row.count = std::stoll(r.text(i, 1));
        if (r.columns() >= 4) {
          row.lastStoredAt = r.text(i, 2);
          row.lastUpdatedAt = r.text(i, 3);
        }
        out.push_back(std::move(row));
      }
      return {};
    };
    const Params byProject{project, viewerParam(viewer)};
    std::vector<CountRow> total;
    std::vector<CountRow> perDay;
    // The null stands where the other queries have their key, so that read can take this row too.
    StoreError error = read("SELECT NULL, count(*)" + where, byProject, total);
    if (error.empty()) error = read(projects, byProject, counts.projects);
    if (error.empty()) error = read(grouped("type"), byProject, counts.types);
    if (error.empty()) {
      // A negative maxTags is sent as null and brings every tag; 0 brings none. Like the other
      // reads it is skipped after an error, when the server would refuse further statements of the
      // transaction anyway.
      error = read(tags,
                   {project, maxTags < 0 ? std::nullopt : std::optional<std::string>(std::to_string(maxTags)),
                    viewerParam(viewer)},
                   counts.tags);
    }
    if (error.empty()) error = read(days, byProject, perDay);
    // Ends the transaction on both paths, as Pool::giveBack keeps only connections that are idle.
    // The error of a failed read was stored before this, so the ROLLBACK does not replace it.
    Result ended(PQexec(conn, error.empty() ? "COMMIT" : "ROLLBACK"));
    if (!error.empty()) return error;
    counts.total = total.empty() ? 0 : total.front().count;
    std::map<std::optional<std::string>, std::int64_t> byWeek;
    // Days of one week add up under their Monday: 2 on 2024-04-30 and 3 on 2024-05-05 make 5 for
    // 2024-04-29. Times that do not begin with a date share the entry without a week, which the
    // map orders before all others; the rest follow from oldest to newest.
    for (const auto& day : perDay) byWeek[day.key ? mondayOf(*day.key) : std::nullopt] += day.count;
    for (const auto& [week, count] : byWeek) counts.weeks.push_back({week, count});
    return {};
  });
  return counts;
}

// Sums up the live memories the viewer may see in one short string, to be compared with an earlier
// one. With no memories it is "0::0:0:0".
StoreError PostgresStore::listedState(const Viewer& viewer, std::string& out) {
  return withConnection(true, [&](PGconn* conn) -> StoreError {
    // Twelve hex digits of the identity are 48 bits, which fit a bigint without touching its sign.
    // The type's part is the code of its first character times the id: a type starting with a (97)
    // on memory 7 adds 679.
    Result r = exec(conn,
                    // As SQLite's: the number, the newest change, the ids, and sums that a change of
                    // a text (its identity) or a type moves.
                    "SELECT count(*) || ':' || coalesce(max(m.updated_at), '') || ':' || coalesce(sum(m.id), 0) || ':'"
                    " || coalesce(sum(('x' || left(encode(m.identity, 'hex'), 12))::bit(48)::bigint), 0) || ':'"
                    " || coalesce(sum(ascii(m.type) * m.id), 0)"
                    " FROM memories AS m WHERE m.retired_at IS NULL" +
                        visibleSql("$1"),
                    {viewerParam(viewer)});
    // Aggregates without GROUP BY give one row even for an empty table, so any other number of
    // rows is treated as a failure.
    if (!r.ok() || r.rows() != 1) return fail(conn, r, "cannot read the memories' state");
    out = r.text(0, 0);
    return {};
  });
}

StoreError PostgresStore::headingLines(const std::optional<std::string>& project, const Viewer& viewer,
                                       std::vector<HeadingLine>& out) {
  return withConnection(true, [&](PGconn* conn) -> StoreError {
    out.clear();
    // Only the first 1000 characters are read and sent (headingLineOf keeps their first line),
    // not the whole content.
    Result r = exec(conn,
                    "SELECT m.id, m.project, left(m.content, 1000), m.type, m.stored_at,"
                    " octet_length(m.content), m.updated_at FROM memories AS m"
                    " WHERE ($1::text IS NULL OR m.project = $1) AND m.retired_at IS NULL" +
                        visibleSql("$2") + " ORDER BY m.id DESC",
                    {project, viewerParam(viewer)});
    if (!r.ok()) return fail(conn, r, "cannot read heading lines");
    out.reserve(static_cast<std::size_t>(r.rows()));
    for (int i = 0; i < r.rows(); ++i) {
      HeadingLine line;
      if (!r.isNull(i, 1)) line.project = r.text(i, 1);
      line.heading = headingLineOf(r.text(i, 2));
      // The size is octet_length of the whole content, so it can be far above the length of the
      // text that was sent.
      line.member = HeadingMember{std::stoll(r.text(i, 0)), r.text(i, 3), r.text(i, 4), std::stoll(r.text(i, 5)),
                                  r.text(i, 6)};
      out.push_back(std::move(line));
    }
    return {};
  });
}

// Reads the start of the newest live memories in scope: those of one project, those without a
// project, or all. Each variant of the condition mentions $1, because it is bound every time and
// the server cannot infer the type of a parameter that the statement does not use. One row more
// than scope.scan is asked for, so a scan of 200 can return 201, which shows that there are more.
StoreError PostgresStore::memoryTexts(const SimilarScope& scope, std::size_t bytesEach, std::vector<MemoryText>& out) {
  return withConnection(true, [&](PGconn* conn) -> StoreError {
    out.clear();
    // The first characters only (each at least a byte), cut at the byte bound below.
    Result r = exec(conn,
                    std::string("SELECT m.id, m.project, left(m.content, $2::int), m.type, m.stored_at,"
                                " octet_length(m.content), m.updated_at FROM memories AS m WHERE ") +
                        (scope.project ? "m.project = $1" : scope.noProject ? "m.project IS NULL AND $1::text IS NULL"
                                                                            : "$1::text IS NULL") +
                        " AND m.retired_at IS NULL" + visibleSql("$4") + " ORDER BY m.id DESC LIMIT $3::bigint",
                    {scope.project, std::to_string(bytesEach), std::to_string(std::max(0, scope.scan) + 1),
                     viewerParam(scope.viewer)});
    if (!r.ok()) return fail(conn, r, "cannot read memories");
    out.reserve(static_cast<std::size_t>(r.rows()));
    for (int i = 0; i < r.rows(); ++i) {
      MemoryText text;
      if (!r.isNull(i, 1)) text.project = r.text(i, 1);
      // left() counts characters and a UTF-8 character takes up to four bytes, so the text may
      // still be too long: with a bound of 4, "éééé" arrives as 8 bytes.
      text.text = std::string(cutUtf8(r.text(i, 2), bytesEach));
      text.member = HeadingMember{std::stoll(r.text(i, 0)), r.text(i, 3), r.text(i, 4), std::stoll(r.text(i, 5)),
                                  r.text(i, 6)};
      out.push_back(std::move(text));
    }
    return {};
  });
}

// Stores the group whole or not at all: one tidy_keeps row, then one row per member under its id,
// in one transaction. The first member that no longer matches what was shown undoes everything and
// is named in conflictId.
KeepResult PostgresStore::keepGroup(const std::vector<KeptMember>& members, const std::string& keptBy,
                                    const Viewer& viewer) {
  KeepResult result;
  const std::string what = "cannot keep the group";
  result.error = withWrite([&](PGconn* conn) -> StoreError {
    Result begun = beginTransaction(conn);
    if (!begun.ok()) return fail(conn, begun, what);
    Result keep = exec(conn, "INSERT INTO tidy_keeps (kept_by, kept_at) VALUES ($1, $2) RETURNING id",
                       {keptBy, currentTimestamp()});
    if (!keep.ok() || keep.rows() != 1) return failAndRollBack(conn, keep, what);
    const std::string keepId = keep.text(0, 0);
    // Each memory as it was shown: live, at the updated time the group was found with, and one
    // the viewer may see (another's private memory is kept by no one but its author).
    const std::string insert =
        "INSERT INTO tidy_kept_memories (keep_id, memory_id, updated_at)"
        " SELECT $1::bigint, m.id, m.updated_at FROM memories AS m WHERE m.id = $2::bigint AND m.updated_at = $3"
        " AND m.retired_at IS NULL" +
        visibleSql("$4");
    for (const auto& m : members) {
      Result added = exec(conn, insert, {keepId, std::to_string(m.id), m.updatedAt, viewerParam(viewer)});
      if (!added.ok()) return failAndRollBack(conn, added, what);
      // A member that changed, was retired or is hidden from the viewer is no SQL error: the
      // SELECT finds nothing and the INSERT adds 0 rows. The ROLLBACK therefore has to be sent
      // here, and it also removes the keep and the members added so far.
      if (std::string(PQcmdTuples(added.res)) == "0") {
        Result rollback(PQexec(conn, "ROLLBACK"));
        result.conflictId = m.id;
        return keptMemoryChanged(m.id);
      }
    }
    // Not a plain COMMIT: where the session records commits, this also notes the WAL position
    // reached. A COMMIT that fails has ended the transaction, so no rollback follows.
    Result committed = commitTransaction(conn);
    if (!committed.ok()) return fail(conn, committed, what);
    return {};
  });
  return result;
}

StoreError PostgresStore::keptGroups(std::vector<std::vector<KeptMember>>& out) {
  // On the primary: a group kept a moment ago is left out at once, whatever a standby replayed.
  return withPrimary([&](PGconn* conn) -> StoreError {
    out.clear();
    Result r = exec(conn, "SELECT keep_id, memory_id, updated_at FROM tidy_kept_memories ORDER BY keep_id");
    if (!r.ok()) return fail(conn, r, "cannot read the kept groups");
    std::string last;
    for (int i = 0; i < r.rows(); ++i) {
      // Rows arrive ordered by keep_id, so a new id starts a new group: ids 4, 4, 7 give a group
      // of two and a group of one. Without the ORDER BY one keep could be split over several
      // groups.
      if (out.empty() || r.text(i, 0) != last) out.emplace_back();
      last = r.text(i, 0);
      out.back().push_back({std::stoll(r.text(i, 1)), r.text(i, 2)});
    }
    return {};
  });
}

ValuesResult PostgresStore::values(StoredValueKind kind, const std::string& prefix, int limit, int tagScan,
                                   const Viewer& viewer) {
  ValuesResult result;
  // Such a request gets an empty answer without an error and without asking the database. A zero
  // byte has to be stopped here because exec passes parameters as C strings, which would end at it
  // and search for a shorter prefix.
  if (limit < 1 || !isUtf8(prefix) || prefix.find('\0') != std::string::npos) return result;
  std::string sql;
  switch (kind) {
    // After the last project the inner SELECT yields null; that row fails the recursion's WHERE
    // and ends it, and the outer query drops it.
    case StoredValueKind::project:
      // The distinct projects, one index probe each (the next after the last one found), then
      // those with the prefix in byte order.
      sql =
          "WITH RECURSIVE p(project) AS ((SELECT m.project FROM memories AS m WHERE m.project IS NOT NULL" +
          visibleSql("$3") +
          " ORDER BY m.project LIMIT 1) UNION ALL SELECT (SELECT m.project FROM memories AS m WHERE m.project > p.project" +
          visibleSql("$3") +
          " ORDER BY m.project LIMIT 1) FROM p WHERE p.project IS NOT NULL)"
          " SELECT project FROM p WHERE project IS NOT NULL AND starts_with(project, $1)"
          " ORDER BY project COLLATE \"C\" LIMIT $2::bigint";
      break;
    case StoredValueKind::tag:
      // Only the $4 newest memories whose tags are an array are looked through, which bounds the
      // work; a tag found only on older ones is not offered.
      sql =
          "SELECT DISTINCT (e.value #>> '{}') COLLATE \"C\" AS v FROM (SELECT m.tags FROM memories AS m"
          " WHERE jsonb_typeof(m.tags) = 'array'" +
          visibleSql("$3") +
          " ORDER BY m.id DESC LIMIT $4::bigint) AS t,"
          " jsonb_array_elements(t.tags) AS e(value)"
          " WHERE jsonb_typeof(e.value) = 'string' AND starts_with(e.value #>> '{}', $1) ORDER BY v LIMIT $2::bigint";
      break;
    case StoredValueKind::id:
      // An empty prefix passes and matches every id. The prefix is compared with the id as text,
      // so 12 finds 12, 120 and 1234.
      for (const char c : prefix) {
        if (c < '0' || c > '9') return result;  // no id starts with anything else
      }
      sql = "SELECT m.id FROM memories AS m WHERE starts_with(m.id::text, $1)" + visibleSql("$3") +
            " ORDER BY m.id DESC LIMIT $2::bigint";
      break;
  }
  Params params{prefix, std::to_string(limit + 1), viewerParam(viewer)};
  // Only the tag query has a $4; the server refuses a statement that is given more parameters than
  // it uses.
  if (kind == StoredValueKind::tag) params.push_back(std::to_string(std::max(0, tagScan)));
  result.error = withConnection(true, [&](PGconn* conn) -> StoreError {
    Result r = exec(conn, sql, params);
    if (!r.ok()) return fail(conn, r, "cannot read values");
    result = ValuesResult{};
    for (int i = 0; i < r.rows(); ++i) {
      // The query asked for limit + 1 rows. With a limit of 2, a third row is not returned but
      // sets more.
      if (static_cast<int>(result.values.size()) >= limit) {
        result.more = true;
        break;
      }
      result.values.push_back(r.text(i, 0));
    }
    return {};
  });
  if (!result.error.empty()) result.values.clear();
  return result;
}

}  // namespace service::postgres
