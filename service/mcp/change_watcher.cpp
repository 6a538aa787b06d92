// The one watcher behind MCP's change notifications.
#include "service/mcp/change_watcher.h"

#include <algorithm>
#include <map>
#include <set>

namespace service {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

McpChangeWatcher::McpChangeWatcher(Store& store, std::size_t watchedLimit)
    : store_(store), watchedLimit_(watchedLimit) {
  MutexLock lock(watchMutex_);
  watching_ = openChangeWatch(store_, watch_).empty();
}

std::int64_t McpChangeWatcher::mark() {
  MutexLock lock(watchMutex_);
  return watching_ ? changeMark(watch_) : -1;
}

McpChangeWatcher::Listener* McpChangeWatcher::find(ListenerId listener) {
  const auto found =
      std::find_if(listeners_.begin(), listeners_.end(), [listener](const Listener& l) { return l.id == listener; });
  return found == listeners_.end() ? nullptr : &*found;
}

McpChangeWatcher::ListenerId McpChangeWatcher::add(json subscriptionId, bool listChanged, std::int64_t mark,
                                                   std::vector<McpWatchedResource> watched, Viewer viewer) {
  Listener listener;
  listener.id = nextId_++;
  listener.viewer = std::move(viewer);
  listener.subscriptionId = std::move(subscriptionId);
  listener.listChanged = listChanged;
  listener.mark = mark;
  listeners_.push_back(std::move(listener));
  setWatched(listeners_.back().id, watched);
  return listeners_.back().id;
}

void McpChangeWatcher::tellListChanges(ListenerId listener, std::int64_t mark) {
  Listener* found = find(listener);
  if (found == nullptr || found->listChanged) return;
  found->listChanged = true;
  found->mark = mark;
  found->listed.reset();
}

void McpChangeWatcher::setWatched(ListenerId listener, const std::vector<McpWatchedResource>& watched) {
  Listener* found = find(listener);
  if (found == nullptr) return;
  std::vector<Watched> now;
  now.reserve(watched.size());
  for (const McpWatchedResource& resource : watched) {
    const auto kept = std::find_if(found->watched.begin(), found->watched.end(),
                                   [&resource](const Watched& w) { return w.uri == resource.uri; });
    now.push_back(kept != found->watched.end() ? std::move(*kept) : Watched{resource.uri, resource.digest, true});
  }
  found->watched = std::move(now);
}

void McpChangeWatcher::remove(ListenerId listener) {
  std::erase_if(listeners_, [listener](const Listener& l) { return l.id == listener; });
}

std::vector<McpChangeWatcher::Notice> McpChangeWatcher::look() {
  std::vector<Notice> notices;
  // The mark first: a commit after it is seen at the next look, whatever the digests read now.
  const std::int64_t now = mark();
  if (now < 0) return notices;  // nothing can be told now
  // The memories looked at: the first watchedLimit_ the listeners watch, each read once.
  std::set<std::string> looked;
  // Each digest read once a look for each viewer: a memory reads differently to another member
  // when it is private.
  std::map<std::pair<std::string, std::string>, std::optional<std::size_t>> digests;
  std::map<std::string, std::optional<std::string>> listedStates;  // by viewer
  const auto viewerKey = [](const Viewer& v) { return v.everything ? std::string("*") : "=" + v.author.value_or(""); };
  for (Listener& listener : listeners_) {
    const bool moved = now != listener.mark;
    listener.mark = now;
    if (listener.listChanged && (moved || !listener.listed)) {
      // What the listener's list is now: a commit that changed none of what it sees is no
      // change to it. Read while the mark stands still, it is what it was when acknowledged.
      const std::string key = viewerKey(listener.viewer);
      auto state = listedStates.find(key);
      if (state == listedStates.end()) state = listedStates.emplace(key, listedState(store_, listener.viewer)).first;
      const bool changed = !state->second || state->second->empty() || !listener.listed ||
                           *listener.listed != *state->second;
      if (moved && changed) {
        notices.push_back(
            {listener.id, mcpChangeNotification("notifications/resources/list_changed", "", listener.subscriptionId)});
      }
      // Untold, a state is kept only if no commit came between the mark and its reading (it would
      // hold a change never told).
      const bool known = state->second && !state->second->empty() && (moved || mark() == now);
      listener.listed = known ? state->second : std::nullopt;
    }
    for (Watched& watched : listener.watched) {
      if (looked.count(watched.uri) == 0) {
        if (looked.size() >= watchedLimit_) {
          watched.fresh = true;  // compared once it is looked at again
          continue;
        }
        looked.insert(watched.uri);
      }
      if (!moved && !watched.fresh) continue;
      const Viewer& viewer = listener.viewer;
      const std::pair<std::string, std::string> key{viewerKey(viewer), watched.uri};
      auto digest = digests.find(key);
      if (digest == digests.end()) digest = digests.emplace(key, watchedDigest(store_, watched.uri, viewer)).first;
      if (!digest->second) {
        watched.fresh = true;  // unreadable now: nothing to tell, compared again next time
        continue;
      }
      if (watched.digest && *watched.digest != *digest->second) {
        notices.push_back({listener.id, mcpChangeNotification("notifications/resources/updated", watched.uri,
                                                              listener.subscriptionId)});
      }
      watched.digest = digest->second;
      watched.fresh = false;
    }
  }
  return notices;
}

}  // namespace service
