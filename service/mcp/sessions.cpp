#include "service/mcp/sessions.h"

#include "service/core/random.h"

#include <cerrno>

namespace service {

void McpSessionTable::setMaxSessions(std::size_t maxSessions) {
  MutexLock lock(mutex_);
  maxSessions_ = maxSessions < 1 ? 1 : maxSessions;
}

void McpSessionTable::add(const std::string& id, McpSession session) {
  MutexLock lock(mutex_);
  if (const auto found = sessions_.find(id); found != sessions_.end()) {
    recency_.erase(found->second.recency);
    sessions_.erase(found);
  }
  while (!recency_.empty() && sessions_.size() >= maxSessions_) {
    sessions_.erase(recency_.back());
    recency_.pop_back();
  }
  recency_.push_front(id);
  sessions_[id] = Entry{std::move(session), recency_.begin()};
}

std::optional<McpSession> McpSessionTable::use(const std::string& id) {
  MutexLock lock(mutex_);
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) return std::nullopt;
  recency_.splice(recency_.begin(), recency_, found->second.recency);
  return found->second.session;
}

void McpSessionTable::markInitialized(const std::string& id) {
  MutexLock lock(mutex_);
  if (const auto found = sessions_.find(id); found != sessions_.end()) found->second.session.initialized = true;
}

void McpSessionTable::setSubscriptions(const std::string& id, std::vector<McpWatchedResource> watched) {
  MutexLock lock(mutex_);
  const auto found = sessions_.find(id);
  if (found != sessions_.end()) found->second.session.subscriptions = std::move(watched);
}

std::optional<std::vector<McpWatchedResource>> McpSessionTable::subscriptions(const std::string& id) {
  MutexLock lock(mutex_);
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) return std::nullopt;
  return found->second.session.subscriptions;
}

bool McpSessionTable::remove(const std::string& id) {
  MutexLock lock(mutex_);
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) return false;
  recency_.erase(found->second.recency);
  sessions_.erase(found);
  return true;
}

std::size_t McpSessionTable::size() {
  MutexLock lock(mutex_);
  return sessions_.size();
}

std::string newMcpSessionId() { return randomHex(16); }

}  // namespace service
