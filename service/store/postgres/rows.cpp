// A memory's row, values and filter as the PostgreSQL store's statements read and bind them.
#include <algorithm>
#include <charconv>

#include "service/store/postgres/postgres_store.h"

namespace service::postgres {

// Gives the shortest text that reads back as the same double, with a point as the decimal mark in
// every locale, so that it can be written straight into SQL.
std::string number(double value) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : "0";
}

// Columns are taken by position, so the indexes 0 to 11 must follow the order of kRowColumns;
// callers read their own extra columns from kRowColumnCount on.
StoredMemory readRow(const Result& r, int row) {
  StoredMemory out;
  out.id = std::stoll(r.text(row, 0));
  out.memory.server = r.text(row, 1);
  out.memory.type = r.text(row, 2);
  out.memory.content = r.text(row, 3);
  out.memory.tags = tagsFromJson(r.text(row, 4));
  if (!r.isNull(row, 5)) out.memory.project = r.text(row, 5);
  const std::string confidence = r.text(row, 6);
  // Text that does not parse leaves the confidence at its initial value, with no error.
  std::from_chars(confidence.data(), confidence.data() + confidence.size(), out.memory.confidence);
  out.storedAt = r.text(row, 7);
  out.memory.author = r.text(row, 8);
  out.updatedAt = r.isNull(row, 9) ? out.storedAt : r.text(row, 9);
  if (!r.isNull(row, 10)) out.retiredAt = r.text(row, 10);
  // An unknown scope reads as private, the narrower choice.
  out.memory.scope = parseScope(r.text(row, 11)).value_or(MemoryScope::private_);
  return out;
}

// The search covers each string's full length, so a NUL in the middle is found too.
bool holdsNul(const Memory& memory) {
  const auto has = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (has(memory.server) || has(memory.type) || has(memory.content) || (memory.project && has(*memory.project)))
    return true;
  return std::any_of(memory.tags.begin(), memory.tags.end(), has);
}

StoreError nulRefused() {
  return {StoreCode::badInput, "cannot store memory: PostgreSQL cannot store a NUL character (U+0000)"};
}

// Null lifts the condition of visibleSql altogether, while an empty string still applies it.
std::optional<std::string> viewerParam(const Viewer& viewer) {
  if (viewer.everything) return std::nullopt;
  return viewer.author.value_or("");  // no author is named "": the shared memories only
}

// Starts with AND, so it must follow another condition; the parentheses keep its ORs from widening
// that one.
std::string visibleSql(const std::string& param) {
  return " AND (" + param + "::text IS NULL OR m.scope = 'shared' OR m.author = " + param + ")";
}

// Uses seven consecutive parameters in addFilter's order: with `first` 5, the project is $5 and
// the viewer $11, so list's next one is $12.
std::string filterSql(int first, RetiredMemories retired, bool noProject) {
  const auto p = [&](int i) { return "$" + std::to_string(first + i); };
  // A null parameter switches its condition off; `since` is inclusive and `until` exclusive.
  return "(" + p(0) + "::text IS NULL OR m.project = " + p(0) + ") AND (" + p(1) +
         "::text IS NULL OR m.type = " + p(1) + ") AND m.tags @> " + p(2) + "::jsonb AND (" + p(3) +
         "::text IS NULL OR m.author = " + p(3) + ") AND (" + p(4) + "::text IS NULL OR m.updated_at >= " + p(4) +
         ") AND (" + p(5) + "::text IS NULL OR m.updated_at < " + p(5) + ")" +
         (retired == RetiredMemories::hidden ? " AND m.retired_at IS NULL"
          : retired == RetiredMemories::only ? " AND m.retired_at IS NOT NULL"
                                             : "") +
         (noProject ? " AND m.project IS NULL" : "") + visibleSql(p(6));
}

// Absent values are pushed as nulls to keep the numbering; the caller must already have pushed
// exactly `first` - 1 parameters.
void addFilter(Params& params, const std::optional<std::string>& project, const std::optional<std::string>& type,
               const std::vector<std::string>& tags, const std::optional<std::string>& author,
               const std::optional<std::string>& since, const std::optional<std::string>& until, const Viewer& viewer) {
  params.push_back(project);
  params.push_back(type);
  params.push_back(tagsToJson(tags));
  params.push_back(author);
  params.push_back(since);
  params.push_back(until);
  params.push_back(viewerParam(viewer));
}

}  // namespace service::postgres
