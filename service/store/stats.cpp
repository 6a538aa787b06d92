// Counts over the whole store, repeated heading lines, and the import's remember with a time:
// the public calls of stats.h, each handed to the backend of the open store (backend.h).
#include "service/store/stats.h"

#include <algorithm>
#include <map>
#include <utility>

#include "service/store/backend.h"
#include "service/store/similar.h"

namespace service {

namespace {

// A newline is not a blank here because headingLineOf has already cut at it. '\r' is one, so a
// line from text with CRLF endings compares equal to the same line from text with plain newlines.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The groups kept as they are, to tell whether a group found now is one of them: every memory of
// the group in one kept group, at the updated time it had then.
class KeptGroups {
 public:
  // Must run before holds, which answers false for everything while the index is empty. An error
  // from the backend leaves the index as it was.
  StoreError read(StoreBackend& backend) {
    std::vector<std::vector<KeptMember>> groups;
    if (StoreError error = backend.keptGroups(groups); !error.empty()) return error;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      // The position g serves as the group's identity. One memory may be in several kept groups,
      // so it gets one entry for each.
      for (auto& member : groups[g]) byMemory_[member.id].push_back({g, std::move(member.updatedAt)});
    }
    return {};
  }

  // True when a single kept group contains all of the members at their present updated times. A
  // part of a kept group is enough: with 1, 2 and 3 kept together, a found group of 1 and 2 is
  // held, while 1, 2 and 4 is not. An updated time that differs from the recorded one also breaks
  // the match, so a changed memory brings its group back.
  bool holds(const std::vector<HeadingMember>& members) const {
    if (members.empty()) return false;
    const auto first = byMemory_.find(members.front().id);
    if (first == byMemory_.end()) return false;
    // A group that holds all members must hold the first one, so only the first one's groups need
    // trying.
    for (const auto& entryOfFirst : first->second) {
      const std::size_t group = entryOfFirst.first;
      const auto inGroup = [&](const HeadingMember& m) {
        const auto found = byMemory_.find(m.id);
        if (found == byMemory_.end()) return false;
        // The group and the time must match in the same entry, as the memory may be in another
        // kept group at a different time.
        return std::any_of(found->second.begin(), found->second.end(),
                           [&](const auto& entry) { return entry.first == group && entry.second == m.updatedAt; });
      };
      if (std::all_of(members.begin(), members.end(), inGroup)) return true;
    }
    return false;
  }

 private:
  // Memory id to the kept groups it is in, each as the group's position and the updated time
  // recorded there.
  std::map<std::int64_t, std::vector<std::pair<std::size_t, std::string>>> byMemory_;
};

}  // namespace

// For example "  ## Plan \r\nmore" gives "Plan". Content whose first line is blank gives an empty
// string, even if later lines have text.
std::string headingLineOf(const std::string& content) {
  std::string_view line(content);
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
  while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
  std::size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  // The hashes go only when there are one to six of them with a blank after, so "#shop" and a line
  // of seven hashes stay whole. A lone "##" stays too: its trailing blanks are already trimmed,
  // and the size check keeps the index inside the line.
  if (hashes > 0 && hashes <= 6 && hashes < line.size() && isBlank(line[hashes])) {
    line.remove_prefix(hashes);
    while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
  }
  return std::string(line);
}

StoreCounts countMemories(Store& store, const std::optional<std::string>& project, int maxTags, WeeksBy weeks,
                          const Viewer& viewer) {
  if (!store.backend) return StoreCounts{0, {}, {}, {}, {}, storeNotOpen()};
  StoreCounts counts = store.backend->counts(project, maxTags, weeks, viewer);
  noteOutcome(store, counts.error);
  // On an error the counts are emptied, so a caller never sees partly filled numbers beside it.
  if (!counts.error.empty()) counts = StoreCounts{0, {}, {}, {}, {}, counts.error};
  return counts;
}

RepeatedHeadings findRepeatedHeadings(Store& store, const std::optional<std::string>& project, int maxGroups,
                                      const Viewer& viewer) {
  RepeatedHeadings result;
  if (!store.backend) {
    result.error = storeNotOpen();
    return result;
  }
  std::vector<HeadingLine> lines;
  result.error = store.backend->headingLines(project, viewer, lines);
  if (!result.error.empty()) return result;
  // The project is part of the key, so equal headings in two projects stay apart. The map's order,
  // by project and then heading, is also the order of groups of equal size later.
  std::map<std::pair<std::optional<std::string>, std::string>, std::vector<HeadingMember>> byHeading;
  for (auto& line : lines) {
    // Without this, memories with no heading text would form one big group of unrelated ones.
    if (line.heading.empty()) continue;
    byHeading[{std::move(line.project), std::move(line.heading)}].push_back(std::move(line.member));
  }
  KeptGroups kept;
  result.error = kept.read(*store.backend);
  if (!result.error.empty()) return result;
  for (auto& [key, members] : byHeading) {
    if (members.size() < 2) continue;
    if (kept.holds(members)) {
      // Counted before the cut to maxGroups, so the number does not depend on that limit.
      ++result.kept;
      continue;
    }
    HeadingGroup group{key.first, key.second, {}, std::move(members)};
    // Reads group.members because the line above has moved the list out of the map.
    for (const auto& member : group.members) group.ids.push_back(member.id);
    result.groups.push_back(std::move(group));
  }
  std::stable_sort(result.groups.begin(), result.groups.end(),
                   [](const HeadingGroup& a, const HeadingGroup& b) { return a.ids.size() > b.ids.size(); });
  // A negative maxGroups means no limit, and 0 leaves no groups.
  if (maxGroups >= 0 && result.groups.size() > static_cast<std::size_t>(maxGroups)) result.groups.resize(maxGroups);
  return result;
}

SimilarMemories findSimilarMemories(Store& store, const SimilarScope& scope, double threshold, int maxGroups) {
  // A text is compared by its first bytes: enough to tell a copy from another text, and a bound
  // on the work however long memories are.
  constexpr std::size_t kComparedBytes = 4096;
  SimilarMemories result;
  if (!store.backend) {
    result.error = storeNotOpen();
    return result;
  }
  std::vector<MemoryText> texts;
  result.error = store.backend->memoryTexts(scope, kComparedBytes, texts);
  if (!result.error.empty()) return result;
  // `more` can only be set when the backend hands back more texts than scan asks for. A negative
  // scan counts as 0.
  if (texts.size() > static_cast<std::size_t>(std::max(0, scope.scan))) {
    texts.resize(static_cast<std::size_t>(std::max(0, scope.scan)));
    result.more = true;
  }
  result.scanned = static_cast<std::int64_t>(texts.size());
  KeptGroups kept;
  result.error = kept.read(*store.backend);
  if (!result.error.empty()) return result;
  // Each project on its own: a memory is only ever the near-duplicate of one of its project.
  std::map<std::optional<std::string>, std::vector<std::size_t>> byProject;
  // Indices are added in reading order, which keeps each project's memories in the order the
  // backend gave them.
  for (std::size_t i = 0; i < texts.size(); ++i) byProject[texts[i].project].push_back(i);
  for (const auto& [project, members] : byProject) {
    std::vector<Shingles> sets;
    sets.reserve(members.size());
    // sets[i] belongs to members[i], so the pairs below hold positions within this project, not
    // within texts.
    for (const auto i : members) sets.push_back(shinglesOf(texts[i].text));
    // The groups: the memories joined by similar pairs (union-find), each with its weakest link.
    std::vector<std::size_t> parent(members.size());
    for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
    // Follows parents to the group's representative and shortens the path on the way, so long
    // chains stay cheap to follow.
    const auto root = [&](std::size_t i) {
      while (parent[i] != i) i = parent[i] = parent[parent[i]];
      return i;
    };
    std::map<std::size_t, double> weakest;
    const std::vector<SimilarPair> pairs = similarPairs(sets, threshold);
    // All joins must be done before the next loop, since a root found earlier may stop being one.
    // Pairs 0-1 at 0.9 and 1-2 at 0.6 give one group of three with similarity 0.6, even though 0
    // and 2 were never a pair themselves.
    for (const auto& pair : pairs) parent[root(pair.second)] = root(pair.first);
    for (const auto& pair : pairs) {
      const std::size_t r = root(pair.first);
      const auto at = weakest.find(r);
      weakest[r] = at == weakest.end() ? pair.similarity : std::min(at->second, pair.similarity);
    }
    std::map<std::size_t, SimilarGroup> groups;
    for (std::size_t i = 0; i < members.size(); ++i) {
      const auto similarity = weakest.find(root(i));
      // A root without an entry was in no pair, so this memory is like no other and is left out.
      if (similarity == weakest.end()) continue;
      SimilarGroup& group = groups[root(i)];
      group.project = project;
      group.similarity = similarity->second;
      group.ids.push_back(texts[members[i]].member.id);  // newest first, as read
      group.members.push_back(texts[members[i]].member);
    }
    for (auto& [r, group] : groups) {
      // Tested on the whole group: a new near-copy joining a kept group makes it show up again.
      if (kept.holds(group.members)) {
        ++result.kept;
        continue;
      }
      result.groups.push_back(std::move(group));
    }
  }
  std::stable_sort(result.groups.begin(), result.groups.end(), [](const SimilarGroup& a, const SimilarGroup& b) {
    return a.ids.size() != b.ids.size() ? a.ids.size() > b.ids.size() : a.similarity > b.similarity;
  });
  if (maxGroups >= 0 && result.groups.size() > static_cast<std::size_t>(maxGroups)) result.groups.resize(maxGroups);
  return result;
}

KeepResult keepTidyGroup(Store& store, const std::vector<KeptMember>& members, const std::string& keptBy,
                         const Viewer& viewer) {
  if (!store.backend) return {0, storeNotOpen()};
  std::vector<std::int64_t> ids;
  for (const auto& member : members) ids.push_back(member.id);
  std::sort(ids.begin(), ids.end());
  // Sorting puts equal ids side by side, so 7, 3, 7 becomes 3, 7, 7 and is refused. The members go
  // to the backend in the caller's order.
  if (members.size() < 2 || members.size() > kMaxKeptGroup || std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
    return {0,
            {StoreCode::badInput, "a kept group is 2 to " + std::to_string(kMaxKeptGroup) + " different memories"}};
  }
  return store.backend->keepGroup(members, keptBy, viewer);
}

InsertResult rememberMemoryAt(Store& store, const Memory& memory, const std::string& storedAt) {
  if (!store.backend) return {0, false, storeNotOpen()};
  // The secret policy works on a copy, so the caller's memory keeps its content.
  Memory kept = memory;
  std::vector<SecretFinding> masked;
  if (StoreError refused = keepSecretsOut(store, kept.content, masked); !refused.empty()) return {0, false, refused};
  InsertResult result = store.backend->rememberAt(kept, storedAt);
  noteWrite(store, WriteKind::import, result.error);
  result.masked = std::move(masked);
  return result;
}

namespace {

// The batch with the secret policy applied to each memory: what each had masked, or, when one
// holds what is refused, the refusal of all of them (nothing of such a batch is stored).
StoreError keepBatchSecretsOut(Store& store, std::vector<TimedMemory>& memories,
                               std::vector<std::vector<SecretFinding>>& masked) {
  // One list for each memory, so masked[i] always belongs to memories[i].
  masked.assign(memories.size(), {});
  for (std::size_t i = 0; i < memories.size(); ++i) {
    if (StoreError refused = keepSecretsOut(store, memories[i].memory.content, masked[i]); !refused.empty()) {
      // Positions count from 1 in the message: a refusal at i = 2 reads "memory 3 of the batch".
      // Memories before it may already have been masked, so the list passed in should be one the
      // caller can discard.
      refused.message = "memory " + std::to_string(i + 1) + " of the batch: " + refused.message;
      return refused;
    }
  }
  return {};
}

}  // namespace

std::vector<InsertResult> rememberMemoriesAt(Store& store, const std::vector<TimedMemory>& memories) {
  if (!store.backend) return std::vector<InsertResult>(memories.size(), InsertResult{0, false, storeNotOpen()});
  std::vector<TimedMemory> kept = memories;
  std::vector<std::vector<SecretFinding>> masked;
  if (StoreError refused = keepBatchSecretsOut(store, kept, masked); !refused.empty()) {
    // Even a refusal gives one result for each memory, so callers can match results by position.
    return std::vector<InsertResult>(memories.size(), InsertResult{0, false, refused});
  }
  std::vector<InsertResult> results = store.backend->rememberManyAt(kept);
  for (const InsertResult& result : results) noteWrite(store, WriteKind::import, result.error);
  for (std::size_t i = 0; i < results.size() && i < masked.size(); ++i) results[i].masked = std::move(masked[i]);
  return results;
}

// In the two early exits `done` runs on the calling thread before this function returns, so a
// caller must not hold anything `done` needs.
void rememberMemoriesAtThen(Store& store, std::vector<TimedMemory> memories,
                            std::function<void(std::vector<InsertResult>)> done) {
  if (!store.backend) {
    done(std::vector<InsertResult>(memories.size(), InsertResult{0, false, storeNotOpen()}));
    return;
  }
  std::vector<std::vector<SecretFinding>> masked;
  if (StoreError refused = keepBatchSecretsOut(store, memories, masked); !refused.empty()) {
    done(std::vector<InsertResult>(memories.size(), InsertResult{0, false, refused}));
    return;
  }
  // The callback keeps a reference to the store, which must therefore outlive it. The findings and
  // `done` are moved into it because this function may return first, and it is mutable so that
  // they can be moved out again.
  store.backend->rememberManyAtThen(
      std::move(memories), [&store, masked = std::move(masked), done = std::move(done)](std::vector<InsertResult> results) mutable {
        for (const InsertResult& result : results) noteWrite(store, WriteKind::import, result.error);
        for (std::size_t i = 0; i < results.size() && i < masked.size(); ++i) results[i].masked = std::move(masked[i]);
        done(std::move(results));
      });
}

}  // namespace service
