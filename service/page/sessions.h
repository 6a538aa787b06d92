// The page's signed-in sessions: a random token in an HttpOnly cookie names one, and each has a
// CSRF token that every changing request must carry. A session keeps who signed in and the hash
// of the key they signed in with, so that the key can be asked of the store again on every
// request (a removed member's session ends at once). Held in memory: a restart of the service
// signs everyone out. Bounded: past its bound the oldest session is ended, and past its bound
// for one caller that caller's oldest, so that one member signing in over and over cannot push
// the others out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "service/core/caller.h"
#include "service/core/limits.h"
#include "service/core/mutex.h"
#include "service/core/random.h"

namespace service {

/// A clock the table reads; tests give one of their own.
using SessionClock = std::function<std::chrono::steady_clock::time_point()>;

class PageSessionTable {
 public:
  PageSessionTable(std::size_t maxSessions, std::chrono::seconds lifetime, SessionClock clock = {},
                   std::size_t maxPerCaller = limits::kPageSessionsPerCaller.bytes());
  PageSessionTable(const PageSessionTable&) = delete;
  PageSessionTable& operator=(const PageSessionTable&) = delete;

  struct Opened {
    std::string token;  // empty: no randomness, nothing opened
    std::string csrf;
  };

  /// Opens a session of `caller`, who signed in with the key whose hash is `keyHash` (or, with
  /// `identity`, whom the identity provider named), that lasts the table's lifetime from now.
  Opened open(const Caller& caller, const std::string& keyHash, bool identity = false);

  /// A live session.
  struct Live {
    std::string csrf;
    Caller caller;
    std::string keyHash;    // empty for a session of the provider's
    bool identity = false;  // signed in with the identity provider: the member is asked by name
  };

  /// The live session `token`, or nothing (unknown, or past its lifetime, which ends it).
  std::optional<Live> find(const std::string& token);

  /// Ends the session `token`; false when there was none.
  bool close(const std::string& token);

  std::chrono::seconds lifetime() const { return lifetime_; }
  std::size_t size();

 private:
  struct Session {
    Live live;
    std::chrono::steady_clock::time_point expires;
  };
  std::chrono::steady_clock::time_point now() const;

  const std::size_t maxSessions_;
  const std::size_t maxPerCaller_;
  const std::chrono::seconds lifetime_;
  const SessionClock clock_;
  Mutex mutex_;
  std::map<std::string, Session> sessions_ GUARDED_BY(mutex_);
};

}  // namespace service
