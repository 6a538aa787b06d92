// The change notifications of MCP over HTTP: the open streams of subscriptions/listen requests
// (2026-07-28) and of 2025 sessions' GET /mcp, fed by one thread that polls the store's change
// mark (limits::kWatchInterval) and so sees commits by any process on the same database.
//
//   McpStreamHub hub(store);
//   hub.add(stream, listenId, filter.resourcesListChanged, [filter] { return filter.resourceSubscriptions; });
//
// Each stream gets server-sent events: notifications/resources/list_changed when memories were
// stored, changed or forgotten (if it asked for them), notifications/resources/updated for the
// memories it watches whose text changed, and a comment line now and then so that a quiet
// stream whose client went away is noticed. A stream that closes is dropped.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/core/limits.h"
#include "service/core/mutex.h"
#include "service/http/types.h"
#include "service/store/store.h"

namespace service {

/// Streams open at once, at most; one more is refused.
inline constexpr std::size_t kMaxMcpStreams = limits::kMcpStreams.bytes();

class McpStreamHub {
 public:
  /// `watchedLimit`: distinct memories that all streams together have looked at, at most.
  explicit McpStreamHub(Store& store, std::size_t watchedLimit = limits::kWatchedResources.bytes());
  ~McpStreamHub();
  McpStreamHub(const McpStreamHub&) = delete;
  McpStreamHub& operator=(const McpStreamHub&) = delete;

  /// The URIs a stream watches now; nothing once its owner (a session) has gone.
  using WatchedUris = std::function<std::optional<std::vector<std::string>>()>;

  /// Adds `stream`. `subscriptionId` tags its notifications (null for a 2025 stream). False when
  /// kMaxMcpStreams are open already (the stream is then closed).
  bool add(std::shared_ptr<ReplyStream> stream, nlohmann::json subscriptionId, bool listChanged, WatchedUris uris)
      EXCLUDES(mutex_);

  /// One message as a server-sent event.
  static std::string event(const std::string& message);

 private:
  struct Listener {
    std::shared_ptr<ReplyStream> stream;
    nlohmann::json subscriptionId;
    bool listChanged = false;
    WatchedUris uris;
  };

  void run() EXCLUDES(mutex_);

  Store& store_;
  const std::size_t watchedLimit_;
  Mutex mutex_;
  CondVar changed_;
  std::vector<Listener> listeners_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;  // started with the first stream
};

}  // namespace service
