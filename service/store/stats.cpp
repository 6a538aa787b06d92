// Counts over the whole store, repeated heading lines, and the import's remember with a time:
// the public calls of stats.h, each handed to the backend of the open store (backend.h).
#include "service/store/stats.h"

#include <algorithm>
#include <map>
#include <utility>

#include "service/store/backend.h"

namespace service {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string headingLineOf(const std::string& content) {
  std::string_view line(content);
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
  while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
  std::size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  if (hashes > 0 && hashes <= 6 && hashes < line.size() && isBlank(line[hashes])) {
    line.remove_prefix(hashes);
    while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
  }
  return std::string(line);
}

StoreCounts countMemories(Store& store, const std::optional<std::string>& project, int maxTags, const Viewer& viewer) {
  if (!store.backend) return StoreCounts{0, {}, {}, {}, {}, storeNotOpen()};
  StoreCounts counts = store.backend->counts(project, maxTags, viewer);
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
  std::map<std::pair<std::optional<std::string>, std::string>, std::vector<HeadingMember>> byHeading;
  for (auto& line : lines) {
    if (line.heading.empty()) continue;
    byHeading[{std::move(line.project), std::move(line.heading)}].push_back(std::move(line.member));
  }
  for (auto& [key, members] : byHeading) {
    if (members.size() < 2) continue;
    HeadingGroup group{key.first, key.second, {}, std::move(members)};
    for (const auto& member : group.members) group.ids.push_back(member.id);
    result.groups.push_back(std::move(group));
  }
  std::stable_sort(result.groups.begin(), result.groups.end(),
                   [](const HeadingGroup& a, const HeadingGroup& b) { return a.ids.size() > b.ids.size(); });
  if (maxGroups >= 0 && result.groups.size() > static_cast<std::size_t>(maxGroups)) result.groups.resize(maxGroups);
  return result;
}

InsertResult rememberMemoryAt(Store& store, const Memory& memory, const std::string& storedAt) {
  if (!store.backend) return {0, false, storeNotOpen()};
  Memory kept = memory;
  std::vector<SecretFinding> masked;
  if (StoreError refused = keepSecretsOut(store, kept.content, masked); !refused.empty()) return {0, false, refused};
  InsertResult result = store.backend->rememberAt(kept, storedAt);
  result.masked = std::move(masked);
  return result;
}

namespace {

// The batch with the secret policy applied to each memory: what each had masked, or, when one
// holds what is refused, the refusal of all of them (nothing of such a batch is stored).
StoreError keepBatchSecretsOut(Store& store, std::vector<TimedMemory>& memories,
                               std::vector<std::vector<SecretFinding>>& masked) {
  masked.assign(memories.size(), {});
  for (std::size_t i = 0; i < memories.size(); ++i) {
    if (StoreError refused = keepSecretsOut(store, memories[i].memory.content, masked[i]); !refused.empty()) {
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
    return std::vector<InsertResult>(memories.size(), InsertResult{0, false, refused});
  }
  std::vector<InsertResult> results = store.backend->rememberManyAt(kept);
  for (std::size_t i = 0; i < results.size() && i < masked.size(); ++i) results[i].masked = std::move(masked[i]);
  return results;
}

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
  store.backend->rememberManyAtThen(
      std::move(memories), [masked = std::move(masked), done = std::move(done)](std::vector<InsertResult> results) mutable {
        for (std::size_t i = 0; i < results.size() && i < masked.size(); ++i) results[i].masked = std::move(masked[i]);
        done(std::move(results));
      });
}

}  // namespace service
