// The counters of answered requests.
#include "service/http/request_metrics.h"

#include <map>

#include "service/http/route_table.h"

namespace service {

namespace {

constexpr std::size_t kClassSlots = 5;

// The slot of each status from 100 to 599: its own, or its class's.
constexpr auto kSlotOfStatus = [] {
  std::array<std::uint8_t, 600> slots{};
  for (std::size_t status = 100; status < slots.size(); ++status) {
    slots[status] = static_cast<std::uint8_t>(RequestMetrics::kStatuses.size() + status / 100 - 1);
  }
  for (std::size_t i = 0; i < RequestMetrics::kStatuses.size(); ++i) {
    slots[static_cast<std::size_t>(RequestMetrics::kStatuses[i])] = static_cast<std::uint8_t>(i);
  }
  return slots;
}();

// The buckets' bounds in microseconds.
constexpr auto kBucketMicros = [] {
  std::array<std::int64_t, RequestMetrics::kBuckets.size()> bounds{};
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    bounds[i] = static_cast<std::int64_t>(RequestMetrics::kBuckets[i] * 1e6 + 0.5);
  }
  return bounds;
}();

std::string statusLabel(std::size_t slot) {
  if (slot < RequestMetrics::kStatuses.size()) return std::to_string(RequestMetrics::kStatuses[slot]);
  return std::to_string(slot - RequestMetrics::kStatuses.size() + 1) + "xx";
}

}  // namespace

RequestMetrics::RequestMetrics() : slots_(std::make_unique<Slot[]>(1)), slotCount_(1) { slots_[0].name = "none"; }

RequestMetrics::~RequestMetrics() = default;

void RequestMetrics::setRoutes(const RouteTable& table) {
  std::map<std::string, std::size_t> byName{{"none", 0}};
  slotOf_.clear();
  for (const Route& route : table.routes()) {
    const auto [it, added] = byName.emplace(route.name, byName.size());
    slotOf_.push_back(it->second);
  }
  slotCount_ = byName.size();
  slots_ = std::make_unique<Slot[]>(slotCount_);
  for (const auto& [name, slot] : byName) slots_[slot].name = name;
}

void RequestMetrics::record(int route, int status, std::chrono::microseconds latency) noexcept {
  const std::size_t index = static_cast<std::size_t>(route);
  Slot& slot = slots_[route >= 0 && index < slotOf_.size() ? slotOf_[index] : 0];
  const std::size_t statusSlot = status >= 100 && status < 600 ? kSlotOfStatus[static_cast<std::size_t>(status)]
                                                               : kStatuses.size() + kClassSlots - 1;
  slot.statuses[statusSlot].fetch_add(1, std::memory_order_relaxed);
  const std::int64_t micros = std::max<std::int64_t>(0, latency.count());
  std::size_t bucket = 0;
  while (bucket < kBucketMicros.size() && micros > kBucketMicros[bucket]) ++bucket;
  slot.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  slot.micros.fetch_add(static_cast<std::uint64_t>(micros), std::memory_order_relaxed);
}

std::vector<RequestMetrics::RouteCounts> RequestMetrics::snapshot() const {
  std::vector<RouteCounts> routes;
  for (std::size_t s = 0; s < slotCount_; ++s) {
    const Slot& slot = slots_[s];
    RouteCounts counts;
    counts.name = slot.name;
    for (std::size_t i = 0; i < slot.statuses.size(); ++i) {
      if (const std::uint64_t n = slot.statuses[i].load(std::memory_order_relaxed); n > 0) {
        counts.statuses.emplace_back(statusLabel(i), n);
      }
    }
    for (std::size_t i = 0; i < slot.buckets.size(); ++i) {
      counts.buckets[i] = slot.buckets[i].load(std::memory_order_relaxed);
      counts.count += counts.buckets[i];
    }
    if (counts.count == 0) continue;
    counts.sumSeconds = static_cast<double>(slot.micros.load(std::memory_order_relaxed)) / 1e6;
    routes.push_back(std::move(counts));
  }
  return routes;
}

}  // namespace service
