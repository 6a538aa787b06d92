// The change notifications of MCP over HTTP: the open streams of subscriptions/listen requests
// (2026-07-28) and of 2025 sessions' GET /mcp, fed by one thread that asks the change watcher
// (change_watcher.h) to look every limits::kWatchInterval and so sees commits by any process on
// the same database.
//
//   // in the handler, before the acknowledgement is answered:
//   McpStreamListener listener{listenId, filter.resourcesListChanged, hub.mark(),
//                              watchFromNow(store, filter.resourceSubscriptions)};
//   // once the stream is open (Reply::stream, on the I/O thread):
//   hub.add(stream, std::move(listener));
//
// Each stream gets server-sent events: notifications/resources/list_changed when memories were
// stored, changed or forgotten (if it asked for them), notifications/resources/updated for the
// memories it watches whose text changed, and a comment line when it has been sent nothing for
// a while, so that a quiet stream whose client went away is noticed. A stream that closes is
// dropped.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/core/limits.h"
#include "service/core/mutex.h"
#include "service/http/types.h"
#include "service/mcp/change_watcher.h"
#include "service/store/store.h"

namespace service {

/// Streams open at once, at most; one more is refused.
inline constexpr std::size_t kMaxMcpStreams = limits::kMcpStreams.bytes();

/// What one stream listens for, read before its subscription was acknowledged.
struct McpStreamListener {
  nlohmann::json subscriptionId;  // tags its notifications; null for a 2025 session's stream
  bool listChanged = false;
  std::int64_t mark = -1;  // McpStreamHub::mark() before the acknowledgement
  std::vector<McpWatchedResource> watched;
  // Set: what the stream watches is asked anew before each look (a 2025 session's
  // subscriptions); nothing once its owner (the session) has gone, which closes the stream.
  std::function<std::optional<std::vector<McpWatchedResource>>()> follow = nullptr;
  Viewer viewer = {};  // who listens: what it is told of is what it may see
};

class McpStreamHub {
 public:
  /// `watchedLimit`: distinct memories that all streams together have looked at, at most.
  explicit McpStreamHub(Store& store, std::size_t watchedLimit = limits::kWatchedResources.bytes());
  ~McpStreamHub();
  McpStreamHub(const McpStreamHub&) = delete;
  McpStreamHub& operator=(const McpStreamHub&) = delete;

  /// The store's change mark now, for a listener's `mark`. Safe from any thread; may wait for
  /// the database (not on the I/O thread).
  std::int64_t mark() { return watcher_.mark(); }

  /// Adds `stream` with what it listens for. Never waits: the hub's thread takes it in. False
  /// when kMaxMcpStreams are open already (the stream is then closed).
  bool add(std::shared_ptr<ReplyStream> stream, McpStreamListener listener) EXCLUDES(mutex_);

  /// One message as a server-sent event.
  static std::string event(const std::string& message);

 private:
  struct Added {
    std::shared_ptr<ReplyStream> stream;
    McpStreamListener listener;
  };

  void run() EXCLUDES(mutex_);

  McpChangeWatcher watcher_;  // used by the hub's thread but for mark()
  Mutex mutex_;
  CondVar changed_;
  std::vector<std::shared_ptr<ReplyStream>> streams_ GUARDED_BY(mutex_);  // every stream added, until seen closed
  std::vector<Added> added_ GUARDED_BY(mutex_);                           // not yet taken in by the thread
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;  // started with the first stream
};

}  // namespace service
