// The REST answers for tending stored memories, behind the browser page and usable on their own
// with the bearer key (paths under {base}):
//
//   GET    /memories/{id}          one memory                        {"success":true,"memory":{…}}
//   PATCH  /memories/{id}          change content, type, tags, project (same id, re-indexed)
//   DELETE /memories/{id}          forget it                         {"success":true,"id":N}
//   GET    /stats?project=P        counts per project, type, tag and week
//   GET    /stats/headings?project=P   memories whose heading lines repeat, per project
//   GET    /stats/similar?project=P    memories whose texts are nearly the same, per project
//   POST   /tidy/keep              a group of either kept as it is, until one of its memories changes
//   GET    /export?format=jsonl|markdown&project=P&type=T&tag=G   JSON Lines, or Markdown
//   POST   /import                 a JSON Lines export, stored as remember calls are
//   GET    /me                     who calls, and the scope they remember with by default
//   PATCH  /me                     {"default_scope":"private"|"shared"}: a member sets their own
//
// Failures are {"success":false,"error":"…"} as everywhere: 400 for a bad
// id, parameter or body, 404 for an id no memory has, 409 for a change that would make the
// memory equal another, 413 for a body over the limit, 500 when the store fails. The caller is
// decided before (routes.h), by the front door.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "service/http/types.h"
#include "service/rest/handlers.h"
#include "service/store/store.h"

namespace service {

/// Lines of an import body at most (each line one memory).
inline constexpr std::size_t kMaxImportLines = 10000;

/// The newest memories of its scope a near-duplicate search compares at most, and the least
/// similarity (of their word shingles, store/similar.h) that makes two of them near-duplicates.
inline constexpr int kSimilarScan = 2000;
inline constexpr double kSimilarThreshold = 0.5;

Reply handleGetMemory(const ServiceContext& context, const Caller& caller, std::string_view id);
Reply handleChangeMemory(const ServiceContext& context, const Caller& caller, std::string_view id,
                         std::string_view body);
Reply handleForgetMemory(const ServiceContext& context, const Caller& caller, std::string_view id);
Reply handleCounts(const ServiceContext& context, const Caller& caller, const QueryParams& params);
Reply handleRepeatedHeadings(const ServiceContext& context, const Caller& caller, const QueryParams& params);
Reply handleSimilarMemories(const ServiceContext& context, const Caller& caller, const QueryParams& params);
Reply handleKeepGroup(const ServiceContext& context, const Caller& caller, std::string_view body);
Reply handleExport(const ServiceContext& context, const Caller& caller, const QueryParams& params);
Reply handleImport(const ServiceContext& context, const Caller& caller, std::string_view body);
Reply handleWhoAmI(const ServiceContext& context, const Caller& caller, const QueryParams& params);
Reply handleChangeMe(const ServiceContext& context, const Caller& caller, std::string_view body);

/// The Markdown export of memories of one project, oldest first: one "## " section per memory,
/// headed by its first line, that tolv-seed's split by headings reads back as the same sections
/// (lines of the rest that would read as headings are escaped with a backslash).
std::string markdownOfMemories(const std::optional<std::string>& project, const std::vector<StoredMemory>& rows);

}  // namespace service
