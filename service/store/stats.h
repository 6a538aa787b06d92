// What the browser page and its REST endpoints read about the store as a whole: counts per
// project, type, tag and week, the memories of one project whose heading lines repeat, and the
// import of an exported memory with its own time.
//
//   StoreCounts counts = countMemories(store);
//   RepeatedHeadings repeated = findRepeatedHeadings(store, "shop");
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/store/store.h"

namespace service {

/// One group of a count: a project ("" for none), a type, a tag or a week's Monday.
struct CountRow {
  std::optional<std::string> key;  // a project: nullopt for memories without one
  std::int64_t count = 0;
  // Projects only: the newest stored time and the newest updated time among its memories.
  std::string lastStoredAt = {};
  std::string lastUpdatedAt = {};
};

/// Which time the weeks of countMemories count by.
enum class WeeksBy {
  stored,   // the week each memory was first stored in
  updated,  // the week each memory last changed in
};

struct StoreCounts {
  std::int64_t total = 0;
  std::vector<CountRow> projects;  // most memories first
  std::vector<CountRow> types;     // most memories first
  std::vector<CountRow> tags;      // most memories first, at most `maxTags`
  std::vector<CountRow> weeks;     // by week, oldest first: the Monday (YYYY-MM-DD, UTC) of each
  StoreError error;                // empty on success
};

/// Counts of every stored memory `viewer` may see (or those of `project` only, when set): the
/// private memories of others are in no count, the total included.
StoreCounts countMemories(Store& store, const std::optional<std::string>& project = std::nullopt, int maxTags = 200,
                          WeeksBy weeks = WeeksBy::stored, const Viewer& viewer = {});

/// One memory of a HeadingGroup, as far as choosing between them needs.
struct HeadingMember {
  std::int64_t id = 0;
  std::string type;
  std::string storedAt;
  std::int64_t bytes = 0;     // of its content
  std::string updatedAt = {};  // what a kept group (keepTidyGroup) records of it
};

/// A heading line held by more than one memory of a project.
struct HeadingGroup {
  std::optional<std::string> project;
  std::string heading;                 // the first line of the content, trimmed, without leading "#"s
  std::vector<std::int64_t> ids;       // newest first
  std::vector<HeadingMember> members;  // the same memories, in the same order
};

struct RepeatedHeadings {
  std::vector<HeadingGroup> groups;  // most memories first, then by heading
  std::int64_t kept = 0;             // groups left out as kept (keepTidyGroup)
  StoreError error;                  // empty on success
};

/// One memory's heading line as a store reads it for findRepeatedHeadings.
struct HeadingLine {
  std::optional<std::string> project;
  std::string heading;  // headingLineOf its content (the first 1000 characters of its first line)
  HeadingMember member;
};

/// The groups of memories of one project (every project when unset) whose heading lines are the
/// same, at most `maxGroups` of them, among the memories `viewer` may see; a group kept as it is
/// (keepTidyGroup) is left out and counted in `kept`.
RepeatedHeadings findRepeatedHeadings(Store& store, const std::optional<std::string>& project, int maxGroups = 500,
                                      const Viewer& viewer = {});

/// A memory of a group as a kept group records it: its id and the updated time it had.
struct KeptMember {
  std::int64_t id = 0;
  std::string updatedAt;
  friend bool operator==(const KeptMember&, const KeptMember&) = default;
};

/// Records that the group of `members` (each live, at the updated time given) is to be kept as
/// it is: findRepeatedHeadings and findSimilarMemories leave out every group of memories among
/// them until one of them changes. StoreCode::conflict when one has changed or gone since (its
/// id in `conflictId`; so too one `viewer` may not see, as if it were gone), badInput for fewer
/// than two memories or more than kMaxKeptGroup.
struct KeepResult {
  std::int64_t conflictId = 0;
  StoreError error;  // empty on success
};
inline constexpr std::size_t kMaxKeptGroup = 1000;
KeepResult keepTidyGroup(Store& store, const std::vector<KeptMember>& members, const std::string& keptBy,
                         const Viewer& viewer = {});

/// One memory's text as a store reads it for findSimilarMemories: its first bytes only.
struct MemoryText {
  std::optional<std::string> project;
  HeadingMember member;
  std::string text;
};

/// Which memories findSimilarMemories compares: one project's, those without a project, or all
/// (each only with the memories of its own project), the newest `scan` live ones of them that
/// `viewer` may see (another's private memory is in no group, nor counted as scanned).
struct SimilarScope {
  std::optional<std::string> project;
  bool noProject = false;
  int scan = 2000;
  Viewer viewer = {};
};

/// A group of memories of one project whose texts are nearly the same (similar.h).
struct SimilarGroup {
  std::optional<std::string> project;
  std::vector<std::int64_t> ids;       // newest first
  std::vector<HeadingMember> members;  // the same memories, in the same order
  double similarity = 0;               // the least of the similarities that joined the group
};

struct SimilarMemories {
  std::vector<SimilarGroup> groups;  // most memories first, then the most similar
  std::int64_t scanned = 0;          // memories compared
  bool more = false;                 // older memories of the scope were not compared
  std::int64_t kept = 0;             // groups left out as kept
  StoreError error;                  // empty on success
};

/// The groups of memories of the scope whose texts are nearly the same (a similarity of at
/// least `threshold`, similar.h), within one project each, at most `maxGroups`; a kept group
/// is left out and counted.
SimilarMemories findSimilarMemories(Store& store, const SimilarScope& scope, double threshold = 0.5,
                                    int maxGroups = 500);

/// The heading line of a memory's content as findRepeatedHeadings compares it: its first line,
/// trimmed of blanks, without the "#"s of a Markdown heading and the blanks after them.
std::string headingLineOf(const std::string& content);

/// `rememberMemory` with the time the memory was first stored (an import keeps it): stores
/// `memory` at `storedAt` unless an equal one is stored, whose tags then gain the new ones.
InsertResult rememberMemoryAt(Store& store, const Memory& memory, const std::string& storedAt);

/// One memory of an import and the time it was first stored (empty: now).
struct TimedMemory {
  Memory memory;
  std::string storedAt;
};

/// `rememberMemoryAt` for each of `memories`, in order, queued together so that they share
/// transactions and syncs (group commit) rather than waiting for one each. An equal memory
/// earlier in the list counts as stored. Returns once all are committed, one result each.
std::vector<InsertResult> rememberMemoriesAt(Store& store, const std::vector<TimedMemory>& memories);

/// `rememberMemoriesAt` without waiting for the commits: `done` gets every result once the last
/// of them is synced, as rememberMemoryThen gives one (on the writer thread, or here when the
/// store does not queue writes or refuses them at once). `done` must not block.
void rememberMemoriesAtThen(Store& store, std::vector<TimedMemory> memories,
                            std::function<void(std::vector<InsertResult>)> done);

}  // namespace service
