// What the server counts of the requests it answers, for the metrics: requests by route and
// status, their latencies as a histogram by route, and the failed credentials the front door
// refused. Counting is a few relaxed atomic increments of counters made once, before the
// server starts; nothing takes a lock, and reading them (a scrape) never holds up counting.
//
//   RequestMetrics metrics;
//   metrics.setRoutes(table);                         // once, before the first request
//   metrics.record(route, 200, latency);              // the server, as each answer is written
//   for (const auto& route : metrics.snapshot()) …    // what the metrics page shows
//
// Routes of one name (the page's files, say) share their counters; a request no route took
// counts under the name "none".
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace service {

class RouteTable;

class RequestMetrics {
 public:
  /// The upper bounds of the latency histogram's buckets, in seconds (and +Inf beyond).
  static constexpr std::array<double, 13> kBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                      0.1,    0.25,  0.5,    1,     2.5,  10};
  /// The statuses counted each on its own; any other counts as its class ("2xx" … "5xx").
  static constexpr std::array<int, 27> kStatuses = {200, 201, 202, 204, 302, 303, 304, 400, 401,
                                                    403, 404, 405, 406, 408, 409, 411, 413, 414,
                                                    415, 422, 429, 431, 500, 501, 502, 503, 504};

  RequestMetrics();
  ~RequestMetrics();
  RequestMetrics(const RequestMetrics&) = delete;
  RequestMetrics& operator=(const RequestMetrics&) = delete;

  /// Makes the counters of `table`'s routes. Called once, before any request is recorded.
  void setRoutes(const RouteTable& table);

  /// Counts one answer of the route with index `route` (-1: none) and its latency. Safe from
  /// any thread.
  void record(int route, int status, std::chrono::microseconds latency) noexcept;

  /// Counts one failed credential (a wrong key, session or token). Safe from any thread.
  void failedCredential() noexcept { failedCredentials_.fetch_add(1, std::memory_order_relaxed); }

  /// What one route (or every route of one name) has counted.
  struct RouteCounts {
    std::string name;
    std::vector<std::pair<std::string, std::uint64_t>> statuses;  // "200", "4xx", …: only those counted
    std::array<std::uint64_t, kBuckets.size() + 1> buckets{};      // per bucket, not cumulative; the last: +Inf
    std::uint64_t count = 0;
    double sumSeconds = 0;
  };
  /// Every route that has answered something, by name.
  std::vector<RouteCounts> snapshot() const;

  std::uint64_t failedCredentials() const { return failedCredentials_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::size_t kStatusSlots = kStatuses.size() + 5;  // and 1xx to 5xx
  struct Slot {
    std::string name;
    std::array<std::atomic<std::uint64_t>, kStatusSlots> statuses{};
    std::array<std::atomic<std::uint64_t>, kBuckets.size() + 1> buckets{};
    std::atomic<std::uint64_t> micros{0};
  };

  std::unique_ptr<Slot[]> slots_;      // slot 0: "none"
  std::vector<std::size_t> slotOf_;    // by route index
  std::size_t slotCount_ = 0;
  std::atomic<std::uint64_t> failedCredentials_{0};
};

}  // namespace service
