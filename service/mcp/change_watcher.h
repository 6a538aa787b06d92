// The change notifications of MCP, for both transports: one watcher over the store's change
// mark (store.h: changeMark, which moves with every commit by any process on the database) that
// tells each of its listeners what it asked for, each time it is asked to look:
//   notifications/resources/list_changed  memories the listener may see were stored, changed or
//                                         forgotten (store.h: listedState; it names none)
//   notifications/resources/updated       the text of a memory the listener watches changed
// The HTTP binding's streams (streams.h) send what it answers as server-sent events, the stdio
// loop as lines between its answers; each looks once every limits::kWatchInterval.
//
//   McpChangeWatcher watcher(store);
//   const std::int64_t mark = watcher.mark();                     // before the acknowledgement
//   auto watched = watchFromNow(store, filter.resourceSubscriptions);
//   …send the acknowledgement…
//   const auto id = watcher.add(listenId, filter.resourcesListChanged, mark, std::move(watched));
//   for (const auto& notice : watcher.look()) send(notice.listener, notice.message);
//
// What a listener is told is measured from the moment its subscription was acknowledged, not
// from the watcher's next look: the mark and the watched memories' digests are read before the
// acknowledgement goes out, and a memory a listener starts to watch is compared at the next look
// whether or not the mark moved. So a change right after the acknowledgement is told, never taken
// for where the listener started. A notice may come once too often (a change just before the
// acknowledgement), never once too few.
//
// The listeners are added, changed, removed and looked for by one thread at a time (their
// owner's); mark() may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/core/limits.h"
#include "service/core/mutex.h"
#include "service/mcp/subscriptions.h"
#include "service/store/store.h"

namespace service {

class McpChangeWatcher {
 public:
  using ListenerId = std::uint64_t;

  /// One notification due to one listener.
  struct Notice {
    ListenerId listener;
    nlohmann::ordered_json message;
  };

  /// Opens the watch over `store`'s commits (see watching()). At most `watchedLimit` distinct
  /// memories are looked at, whatever the listeners together watch.
  explicit McpChangeWatcher(Store& store, std::size_t watchedLimit = limits::kWatchedResources.bytes());
  McpChangeWatcher(const McpChangeWatcher&) = delete;
  McpChangeWatcher& operator=(const McpChangeWatcher&) = delete;

  /// False when the store's commits cannot be watched: then nothing is ever told.
  bool watching() const { return watching_; }

  /// The store's change mark now; -1 when it cannot be read. Safe from any thread.
  std::int64_t mark() EXCLUDES(watchMutex_);

  /// A listener tagged with `subscriptionId` (null: a 2025 session), told of list changes when
  /// `listChanged` is set, watching `watched` as `viewer` sees them (watchFromNow); `mark` is what
  /// mark() said before its subscription was acknowledged.
  ListenerId add(nlohmann::json subscriptionId, bool listChanged, std::int64_t mark,
                 std::vector<McpWatchedResource> watched, Viewer viewer = {});

  /// Tells `listener` of list changes from now on, `mark` being what mark() said just before.
  void tellListChanges(ListenerId listener, std::int64_t mark);

  /// What `listener` watches now: a memory it watched already goes on from where it was, a new
  /// one from its digest in `watched`; one left out is no longer looked at.
  void setWatched(ListenerId listener, const std::vector<McpWatchedResource>& watched);

  void remove(ListenerId listener);

  bool empty() const { return listeners_.empty(); }

  /// Looks at the store once: what is due to each listener since the last look (or since its
  /// acknowledgement), each listener's notices in order.
  std::vector<Notice> look();

 private:
  struct Watched {
    std::string uri;
    std::optional<std::size_t> digest;  // as last told (or acknowledged)
    bool fresh = true;                  // not compared since it was acknowledged
  };
  struct Listener {
    ListenerId id = 0;
    nlohmann::json subscriptionId;
    bool listChanged = false;
    std::int64_t mark = -1;  // as of the last look (or the acknowledgement)
    std::vector<Watched> watched;
    Viewer viewer;  // whose private memories its digests and list may read
    // The listed state (store.h: listedState) as last told; nothing until known: then a move
    // of the mark is told.
    std::optional<std::string> listed;
  };

  Listener* find(ListenerId listener);

  Store& store_;
  const std::size_t watchedLimit_;
  Mutex watchMutex_;
  ChangeWatch watch_ GUARDED_BY(watchMutex_);
  bool watching_ = false;
  std::vector<Listener> listeners_;
  ListenerId nextId_ = 1;
};

}  // namespace service
