// The sign-ins with the provider under way.
#include "service/page/oidc.h"

#include <algorithm>

namespace service {

// At least one entry is allowed, so a full table is never empty and add() has an entry to evict.
PendingSignIns::PendingSignIns(std::size_t max, std::chrono::seconds lifetime, Clock clock)
    : max_(std::max<std::size_t>(1, max)), lifetime_(lifetime), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point PendingSignIns::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// Entries past their time go first, so a live sign-in is evicted only when live ones fill the
// table. Eviction comes before the insertion, which keeps the size within max_.
void PendingSignIns::add(const std::string& id, Pending pending) {
  const auto at = now();
  MutexLock lock(mutex_);
  std::erase_if(entries_, [at](const auto& entry) { return entry.second.expires <= at; });
  if (entries_.size() >= max_) {
    // All last as long: the one that ends first began first.
    entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.expires < b.second.expires;
    }));
  }
  entries_[id] = Entry{std::move(pending), at + lifetime_};
}

std::optional<PendingSignIns::Pending> PendingSignIns::take(const std::string& id) {
  if (id.empty()) return std::nullopt;
  const auto at = now();
  MutexLock lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  // Taken out before its time is checked, so an expired sign-in is removed by the attempt as well.
  Entry entry = std::move(it->second);
  entries_.erase(it);
  if (entry.expires <= at) return std::nullopt;
  return std::move(entry.pending);
}

}  // namespace service
