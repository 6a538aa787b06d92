// The page's session table.
#include "service/page/sessions.h"

#include <algorithm>
#include <cerrno>
#include <vector>

namespace service {

PageSessionTable::PageSessionTable(std::size_t maxSessions, std::chrono::seconds lifetime, SessionClock clock,
                                   std::size_t maxPerCaller)
    : maxSessions_(std::max<std::size_t>(1, maxSessions)),
      maxPerCaller_(std::max<std::size_t>(1, maxPerCaller)),
      lifetime_(lifetime),
      clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point PageSessionTable::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

PageSessionTable::Opened PageSessionTable::open(const Caller& caller, const std::string& keyHash, bool identity) {
  Opened opened{randomHex(32), randomHex(32)};
  if (opened.token.empty() || opened.csrf.empty()) return {};
  const auto at = now();
  MutexLock lock(mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = it->second.expires <= at ? sessions_.erase(it) : std::next(it);
  }
  // Every session lasts as long, so the one that ends first is the oldest.
  const auto earlier = [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; };
  // The caller's own oldest goes first: signing in again and again pushes no one else out.
  auto oldestOwn = sessions_.end();
  std::size_t own = 0;
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->second.live.caller != caller) continue;
    ++own;
    if (oldestOwn == sessions_.end() || earlier(*it, *oldestOwn)) oldestOwn = it;
  }
  if (own >= maxPerCaller_) {
    sessions_.erase(oldestOwn);
  } else if (sessions_.size() >= maxSessions_) {
    sessions_.erase(std::min_element(sessions_.begin(), sessions_.end(), earlier));
  }
  sessions_[opened.token] = Session{{opened.csrf, caller, keyHash, identity}, at + lifetime_};
  return opened;
}

std::optional<PageSessionTable::Live> PageSessionTable::find(const std::string& token) {
  if (token.empty()) return std::nullopt;
  const auto at = now();
  MutexLock lock(mutex_);
  const auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  if (it->second.expires <= at) {
    sessions_.erase(it);
    return std::nullopt;
  }
  return it->second.live;
}

bool PageSessionTable::close(const std::string& token) {
  MutexLock lock(mutex_);
  return sessions_.erase(token) > 0;
}

std::size_t PageSessionTable::size() {
  MutexLock lock(mutex_);
  return sessions_.size();
}

}  // namespace service
