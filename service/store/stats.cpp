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

StoreCounts countMemories(Store& store, const std::optional<std::string>& project, int maxTags) {
  if (!store.backend) return StoreCounts{0, {}, {}, {}, {}, storeNotOpen()};
  StoreCounts counts = store.backend->counts(project, maxTags);
  if (!counts.error.empty()) counts = StoreCounts{0, {}, {}, {}, {}, counts.error};
  return counts;
}

RepeatedHeadings findRepeatedHeadings(Store& store, const std::optional<std::string>& project, int maxGroups) {
  RepeatedHeadings result;
  if (!store.backend) {
    result.error = storeNotOpen();
    return result;
  }
  std::vector<HeadingLine> lines;
  result.error = store.backend->headingLines(project, lines);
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
  return store.backend->rememberAt(memory, storedAt);
}

std::vector<InsertResult> rememberMemoriesAt(Store& store, const std::vector<TimedMemory>& memories) {
  if (!store.backend) return std::vector<InsertResult>(memories.size(), InsertResult{0, false, storeNotOpen()});
  return store.backend->rememberManyAt(memories);
}

void rememberMemoriesAtThen(Store& store, std::vector<TimedMemory> memories,
                            std::function<void(std::vector<InsertResult>)> done) {
  if (!store.backend) {
    done(std::vector<InsertResult>(memories.size(), InsertResult{0, false, storeNotOpen()}));
    return;
  }
  store.backend->rememberManyAtThen(std::move(memories), std::move(done));
}

}  // namespace service
