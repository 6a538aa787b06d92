// The 2025-era MCP sessions: what each client agreed in initialize, by session id, kept in the
// store (store.h: openMcpSession) by the SHA-256 of the id, so that any process on the database
// serves any request of a session and a restart ends none. A session is its member's: another
// credential finds nothing under its id. Bounded in number (past the bound the least recently
// used is ended; its use is noted at most once a minute) and in idle time
// (limits::kMcpSessionIdle). Safe from many threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/mcp/context.h"
#include "service/store/store.h"

namespace service {

/// A session's use is noted in the store at most this often: the least recently used is told
/// to about this much.
inline constexpr std::chrono::seconds kMcpSessionNoteInterval{60};

/// What a session agreed, as the store keeps it (JSON), and back; nothing for a text that is no
/// session's.
std::string mcpSessionState(const McpSession& session);
std::optional<McpSession> mcpSessionFromState(const std::string& state);

class McpSessionTable {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit McpSessionTable(std::size_t maxSessions) { setMaxSessions(maxSessions); }

  /// The store the sessions are kept in (before the first request), the bound (at least 1) and
  /// the wall clock (tests give one of their own).
  void attach(Store* store) { store_ = store; }
  void setMaxSessions(std::size_t maxSessions) { maxSessions_ = maxSessions < 1 ? 1 : maxSessions; }
  void setClock(Clock clock) { clock_ = std::move(clock); }

  struct Opened {
    std::string id;  // empty: nothing opened (no randomness, or `error`)
    StoreError error;
  };
  /// Opens a session of `member` that agreed `session`.
  Opened open(const std::string& member, const McpSession& session);

  struct Found {
    std::optional<McpSession> session;  // none: no session of `member` has this id (any more)
    StoreError error;                   // the store could not be asked
  };
  /// The session `id` of `member`, its use noted.
  Found use(const std::string& id, const std::string& member);

  /// Keeps what the session `id` agreed now (its client sent notifications/initialized, or
  /// subscribed).
  StoreError save(const std::string& id, const McpSession& session);

  struct Ended {
    bool ended = false;  // false: there was no such session of `member`
    StoreError error;
  };
  /// Ends the session `id` of `member`.
  Ended remove(const std::string& id, const std::string& member);

 private:
  std::int64_t now() const;

  Store* store_ = nullptr;
  std::size_t maxSessions_ = 1;
  Clock clock_;
};

/// A new session id: 128 random bits as 32 hexadecimal digits; empty when the system has no
/// randomness to give.
std::string newMcpSessionId();

}  // namespace service
