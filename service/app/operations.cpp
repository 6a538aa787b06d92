// The routes an admin and a load balancer ask, and the store's probe behind them.
#include "service/app/operations.h"

#include <cstdio>

#include "service/core/limits.h"
#include "service/rest/handlers.h"

namespace service {

namespace {

// An answer of the store's given again within this, to however many ask.
constexpr auto kReadyFresh = std::chrono::seconds(1);

// Both answers carry no-store, so a cache between a balancer and the service can't pass on an old
// state. Only the 503 adds Retry-After, and its one second equals kReadyFresh, after which a new
// question can be asked.
Reply statusReply(bool ok) {
  Reply reply{ok ? 200 : 503, ok ? R"({"status":"ok"})" : R"({"status":"unavailable"})", {}};
  reply.headers.emplace_back("Cache-Control", "no-store");
  if (!ok) reply.headers.emplace_back("Retry-After", "1");
  return reply;
}

// A number as Prometheus reads it.
std::string number(double value) {
  char text[64];
  // 17 significant digits let a double be read back exactly, at the price of 0.1 showing as
  // 0.10000000000000001. The bucket bounds in `le` labels go through here too, so another format
  // would rename those series.
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// `text` as a label value: backslash, double quote and line end escaped.
std::string labelValue(std::string_view text) {
  // Works byte by byte, so UTF-8 passes through unchanged; a"b becomes a\"b.
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Called once per metric, ahead of its samples and outside the loops that write them. `help` goes
// out unescaped, so it must hold no line end or backslash.
void family(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

StoreProbe::StoreProbe(Store& store) : store_(store) {}

StoreProbe::~StoreProbe() { stop(); }

// The join happens outside the lock because run() needs the mutex to store its last answer and see
// stopping_. It lasts as long as the question under way. A later call, such as the destructor's
// after an explicit stop, finds no thread to join.
void StoreProbe::stop() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notifyAll();
  answered_.notifyAll();
  if (thread_.joinable()) thread_.join();
}

// The caller sets its wanted flag first, under the same lock, so the thread finds work when it
// wakes. After stop() no thread is started.
void StoreProbe::startLocked() {
  if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { run(); });
  wake_.notifyAll();
}

bool StoreProbe::ready(std::chrono::milliseconds timeout) {
  MutexLock lock(mutex_);
  const auto now = Clock::now();
  if (pinged_ && now - *pinged_ < kReadyFresh) return ready_;
  // A question that hangs is not waited for again.
  if (pinging_ && now - pingStarted_ >= timeout) return false;
  // The question under way answers too: it was asked less than `timeout` ago.
  const std::uint64_t wanted = pings_ + 1;
  // With pings_ at 4, each caller arriving before the next answer waits for 5, whether it asked
  // the question or joined one under way.
  if (!pinging_) {
    pingWanted_ = true;
    startLocked();
  }
  // One deadline for the whole loop: answered_ is also notified after counts, and such wake-ups
  // must not prolong the wait.
  const auto deadline = now + timeout;
  while (pings_ < wanted && !stopping_) {
    if (!answered_.waitUntil(lock, deadline)) break;
  }
  // After a timeout ready_ may still hold an older true, so the number of answers is checked as
  // well.
  return pings_ >= wanted && ready_;
}

// An outdated count is returned at once while the new one is made: with a maxAge of 60 s and a
// count 70 s old, this call gives the old number and a later one the new. Empty only when no count
// has succeeded by the deadline or the probe stops.
std::optional<std::int64_t> StoreProbe::memories(std::chrono::seconds maxAge, std::chrono::milliseconds wait) {
  MutexLock lock(mutex_);
  const auto now = Clock::now();
  if ((!count_ || now - counted_ >= maxAge) && !counting_) {
    countWanted_ = true;
    startLocked();
  }
  const auto deadline = now + wait;
  while (!count_ && !stopping_) {
    if (!answered_.waitUntil(lock, deadline)) break;
  }
  return count_;
}

// The lock is held to pick a question and to store its answer, never during the query, so ready()
// can notice a question that hangs. Pings and counts share this thread, so one waits for the other
// to end.
void StoreProbe::run() {
  for (;;) {
    bool ping = false;
    {
      MutexLock lock(mutex_);
      while (!stopping_ && !pingWanted_ && !countWanted_) wake_.wait(lock);
      // Stopping comes before wanted questions, which are then dropped.
      if (stopping_) return;
      // A ping goes ahead of a count; countWanted_ stays set and is taken on a later round.
      ping = pingWanted_;
      if (ping) {
        pingWanted_ = false;
        pinging_ = true;
        pingStarted_ = Clock::now();
      } else {
        countWanted_ = false;
        counting_ = true;
      }
    }
    if (ping) {
      const bool answered = pingStore(store_).empty();
      MutexLock lock(mutex_);
      // These change under one lock, so a waiter that sees the new pings_ also sees its result. A
      // failed ping sets pinged_ too, so a refusal is repeated for a second just like a success.
      pinging_ = false;
      ready_ = answered;
      pinged_ = Clock::now();
      ++pings_;
    } else {
      const MemoryCount counted = totalMemories(store_);
      MutexLock lock(mutex_);
      counting_ = false;
      // A failed count leaves the old number and its time in place, so the next call finds it
      // outdated and asks again.
      if (counted.error.empty()) {
        count_ = counted.count;
        counted_ = Clock::now();
      }
    }
    answered_.notifyAll();
  }
}

std::string formatMetrics(const OperationsContext& context, std::optional<std::int64_t> memories) {
  std::string out;
  if (context.requests != nullptr) {
    const auto routes = context.requests->snapshot();
    family(out, "tolv_http_requests_total", "counter", "Requests answered, by route and status.");
    for (const auto& route : routes) {
      for (const auto& [status, count] : route.statuses) {
        out += "tolv_http_requests_total{route=\"" + labelValue(route.name) + "\",status=\"" + status + "\"} " +
               std::to_string(count) + "\n";
      }
    }
    family(out, "tolv_http_request_duration_seconds", "histogram",
           "From a request's first byte to its answer written, by route.");
    for (const auto& route : routes) {
      const std::string label = "route=\"" + labelValue(route.name) + "\"";
      // Prometheus buckets are cumulative: counts of 3, 2 and 1 are written as 3, 5 and 6. The
      // index past the last bound in kBuckets is the +Inf bucket.
      std::uint64_t cumulative = 0;
      for (std::size_t i = 0; i < route.buckets.size(); ++i) {
        cumulative += route.buckets[i];
        const std::string le = i < RequestMetrics::kBuckets.size() ? number(RequestMetrics::kBuckets[i]) : "+Inf";
        out += "tolv_http_request_duration_seconds_bucket{" + label + ",le=\"" + le + "\"} " +
               std::to_string(cumulative) + "\n";
      }
      out += "tolv_http_request_duration_seconds_sum{" + label + "} " + number(route.sumSeconds) + "\n";
      out += "tolv_http_request_duration_seconds_count{" + label + "} " + std::to_string(route.count) + "\n";
    }
    family(out, "tolv_failed_credentials_total", "counter",
           "Keys, page sessions and access tokens refused as naming no one.");
    out += "tolv_failed_credentials_total " + std::to_string(context.requests->failedCredentials()) + "\n";
  }
  if (context.connections) {
    family(out, "tolv_http_open_connections", "gauge", "Connections open now.");
    out += "tolv_http_open_connections " + std::to_string(context.connections()) + "\n";
  }
  if (context.store != nullptr) {
    const StoreCounters& counters = context.store->counters;
    family(out, "tolv_store_writes_total", "counter", "Writes the store committed, by kind.");
    // Indexed like counters.writes, so the names must keep the order of the write kinds, and a new
    // kind needs its name here.
    static constexpr const char* kKinds[kWriteKinds] = {"remember", "import", "update", "forget",
                                                                 "restore",  "mirror"};
    for (std::size_t i = 0; i < kWriteKinds; ++i) {
      out += std::string("tolv_store_writes_total{kind=\"") + kKinds[i] + "\"} " +
             std::to_string(counters.writes[i].load(std::memory_order_relaxed)) + "\n";
    }
    family(out, "tolv_store_errors_total", "counter", "Calls the database failed, by code.");
    for (const StoreCode code : {StoreCode::unavailable, StoreCode::writesRefused, StoreCode::full, StoreCode::failed}) {
      out += "tolv_store_errors_total{code=\"" + std::string(storeCodeName(code)) + "\"} " +
             std::to_string(counters.failures[static_cast<std::size_t>(code)].load(std::memory_order_relaxed)) + "\n";
    }
  }
  // A count of 0 is still written; only an unknown one leaves the family out.
  if (memories) {
    family(out, "tolv_memories", "gauge", "Memories stored, as last counted (at most a minute ago).");
    out += "tolv_memories " + std::to_string(*memories) + "\n";
  }
  return out;
}

void addOperationsRoutes(RouteTable& table, OperationsContext& context, const RouteFamily* family) {
  // Made before the handlers that use it, but its thread starts only with the first question. The
  // handlers hold `context` by reference, so `connections` can be set after this call.
  if (context.store != nullptr) context.probe = std::make_unique<StoreProbe>(*context.store);
  const auto add = [&](std::string name, std::string summary, std::string path, Credential credential,
                       RouteHandler handler) {
    Route route;
    route.name = std::move(name);
    route.summary = std::move(summary);
    route.methods = {"GET"};
    route.path = std::move(path);
    route.family = family;
    route.credential = credential;
    // A balancer and a scraper ask by the address they know: no host is checked. Against DNS
    // rebinding that costs nothing here: the health answers tell nothing, and a page of another
    // site cannot send the owner's key the metrics need.
    route.checksHosts = false;
    route.handler = std::move(handler);
    table.add(std::move(route));
  };
  add("ops.healthz", "200 while the process serves (no key)", "/healthz", Credential::none,
      [](const RequestContext&, const HttpRequest&) { return statusReply(true); });
  add("ops.readyz", "200 while the store answers, else 503 (no key)", "/readyz", Credential::none,
      [&context](const RequestContext&, const HttpRequest&) {
        // Without a store there is no probe, and the answer is 503.
        return statusReply(context.probe != nullptr &&
                           context.probe->ready(std::chrono::seconds(limits::kReadyTimeout.value)));
      });
  add("ops.metrics", "the metrics in Prometheus' text format (the owner's key)", "/metrics", Credential::bearer,
      [&context](const RequestContext& request, const HttpRequest&) {
        // A bearer credential can name a caller other than the owner, who is refused here with
        // 403.
        if (request.caller.kind != Caller::Kind::owner) {
          return errorReply(403, "the metrics are for the owner's key");
        }
        std::optional<std::int64_t> memories;
        if (context.probe != nullptr) {
          memories = context.probe->memories(std::chrono::seconds(limits::kMetricsCountAge.value),
                                             std::chrono::seconds(limits::kReadyTimeout.value));
        }
        Reply reply{200, formatMetrics(context, memories), {}};
        reply.contentType = "text/plain; version=0.0.4; charset=utf-8";
        reply.headers.emplace_back("Cache-Control", "no-store");
        return reply;
      });
}

}  // namespace service
