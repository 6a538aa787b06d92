// What an admin and a load balancer ask of a running service, as routes of the one route table:
//
//   GET /healthz   anyone, no credential, no Host check: 200 {"status":"ok"} while the process
//                  serves at all
//   GET /readyz    the same, once the store has answered one cheap question (pingStore) within
//                  limits::kReadyTimeout: 200 {"status":"ok"}, else 503 {"status":"unavailable"};
//                  never a detail
//   GET /metrics   the owner's key: Prometheus' text format (version 0.0.4) of what the server,
//                  the front door and the store count (formatMetrics)
//
// The store is asked on a thread of its own (StoreProbe): one question at a time, however many
// ask, and an answer of the last second is given again, so that probes of many balancers cost
// one query a second; a question that hangs makes /readyz answer 503 from then on, at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "service/core/mutex.h"
#include "service/http/request_metrics.h"
#include "service/http/route_table.h"
#include "service/store/store.h"

namespace service {

/// Asks the store whether it answers, and how many memories it holds, from a thread of its own.
class StoreProbe {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StoreProbe(Store& store);
  ~StoreProbe();
  StoreProbe(const StoreProbe&) = delete;
  StoreProbe& operator=(const StoreProbe&) = delete;

  /// Whether the store answered a question asked within the last second, or one asked now
  /// within `timeout`; false at once when the question under way has taken longer than that.
  bool ready(std::chrono::milliseconds timeout) EXCLUDES(mutex_);

  /// The memories stored as last counted; counted again (after this call) when the count is
  /// older than `maxAge`. When none was made yet, waits up to `wait` for the first.
  std::optional<std::int64_t> memories(std::chrono::seconds maxAge, std::chrono::milliseconds wait) EXCLUDES(mutex_);

  /// Lets the question under way end and stops the thread (before the store is closed).
  void stop() EXCLUDES(mutex_);

 private:
  void run() EXCLUDES(mutex_);
  void startLocked() REQUIRES(mutex_);

  Store& store_;
  Mutex mutex_;
  CondVar wake_;      // a question is wanted, or the probe stops
  CondVar answered_;  // a question was answered
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool pingWanted_ GUARDED_BY(mutex_) = false;
  bool countWanted_ GUARDED_BY(mutex_) = false;
  bool pinging_ GUARDED_BY(mutex_) = false;
  Clock::time_point pingStarted_ GUARDED_BY(mutex_);
  std::uint64_t pings_ GUARDED_BY(mutex_) = 0;  // answered so far
  bool ready_ GUARDED_BY(mutex_) = false;
  std::optional<Clock::time_point> pinged_ GUARDED_BY(mutex_);
  std::optional<std::int64_t> count_ GUARDED_BY(mutex_);
  Clock::time_point counted_ GUARDED_BY(mutex_);
  bool counting_ GUARDED_BY(mutex_) = false;
  std::thread thread_;  // started with the first question
};

/// What the operations routes read.
struct OperationsContext {
  Store* store = nullptr;
  RequestMetrics* requests = nullptr;                // what the server and front door count
  std::function<int()> connections = nullptr;        // open connections now (set before serving)
  std::unique_ptr<StoreProbe> probe;                 // made by addOperationsRoutes
};

/// Adds /healthz, /readyz and /metrics to `table`, their refusals worded by `family`; `context`
/// must outlive the table.
void addOperationsRoutes(RouteTable& table, OperationsContext& context, const RouteFamily* family);

/// The metrics page: requests by route and status (tolv_http_requests_total), their latencies
/// (tolv_http_request_duration_seconds), open connections, failed credentials, the store's
/// committed writes by kind and failures by code, the memories stored (`memories`, as last
/// counted; left out when unknown).
std::string formatMetrics(const OperationsContext& context, std::optional<std::int64_t> memories);

}  // namespace service
