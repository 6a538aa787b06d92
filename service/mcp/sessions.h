// The 2025-era MCP sessions of one listener: what each client agreed in initialize, by session
// id, bounded in number (past the bound the least recently used is ended). Safe from many
// threads at once: every member is behind the table's own mutex.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/core/mutex.h"
#include "service/mcp/context.h"

namespace service {

class McpSessionTable {
 public:
  explicit McpSessionTable(std::size_t maxSessions) { setMaxSessions(maxSessions); }

  /// Changes the bound (at least 1) for the sessions added from now on.
  void setMaxSessions(std::size_t maxSessions) EXCLUDES(mutex_);

  /// Stores `session` under `id`, ending the least recently used sessions past the bound.
  void add(const std::string& id, McpSession session) EXCLUDES(mutex_);

  /// A copy of the session `id`, marked as used just now; nothing when there is none.
  std::optional<McpSession> use(const std::string& id) EXCLUDES(mutex_);

  /// Records that the client of session `id` sent notifications/initialized (if it still exists).
  void markInitialized(const std::string& id) EXCLUDES(mutex_);

  /// Records the resources the client of session `id` subscribed to (if it still exists).
  void setSubscriptions(const std::string& id, std::vector<McpWatchedResource> watched) EXCLUDES(mutex_);

  /// The resources session `id` subscribed to; nothing once the session has ended.
  std::optional<std::vector<McpWatchedResource>> subscriptions(const std::string& id) EXCLUDES(mutex_);

  /// Ends the session `id`; false when there was none.
  bool remove(const std::string& id) EXCLUDES(mutex_);

  /// Sessions open now.
  std::size_t size() EXCLUDES(mutex_);

 private:
  struct Entry {
    McpSession session;
    std::list<std::string>::iterator recency;
  };

  Mutex mutex_;
  std::size_t maxSessions_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, Entry> sessions_ GUARDED_BY(mutex_);  // by session id
  std::list<std::string> recency_ GUARDED_BY(mutex_);                   // ids, most recently used first
};

/// A new session id: 128 random bits as 32 hexadecimal digits; empty when the system has no
/// randomness to give.
std::string newMcpSessionId();

}  // namespace service
