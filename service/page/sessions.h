// The page's signed-in sessions: a random token in an HttpOnly cookie names one, and its CSRF
// token, which every changing request must carry, is made from it (csrfTokenOf), so that it is
// checked from the request's head alone. A session keeps who signed in and the hash of the key
// they signed in with, so that the key can be asked of the store again on every request (a
// removed member's session ends at once, and so does one of an owner's key that was retired).
//
// Kept in the store (store.h: openPageSession, by the SHA-256 of the token only), so that every
// process on the database serves every session and a restart signs no one out. Bounded as each
// is opened: the sessions past their time go first; past the bound for one caller that caller's
// oldest, so that one member signing in over and over cannot push the others out; past the
// bound of all, the oldest.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "service/core/caller.h"
#include "service/core/limits.h"
#include "service/store/store.h"

namespace service {

/// The wall clock the sessions read; tests give one of their own.
using SessionClock = std::function<std::chrono::system_clock::time_point()>;

/// The CSRF token of the session whose token is `token`: a hash of it under a name of its own,
/// which the store's hash of the token does not give.
std::string csrfTokenOf(std::string_view token);

class PageSessionTable {
 public:
  PageSessionTable(Store* store, std::size_t maxSessions, std::chrono::seconds lifetime, SessionClock clock = {},
                   std::size_t maxPerCaller = limits::kPageSessionsPerCaller.bytes());
  PageSessionTable(const PageSessionTable&) = delete;
  PageSessionTable& operator=(const PageSessionTable&) = delete;

  struct Opened {
    std::string token;  // empty: nothing opened (no randomness, or `error`)
    std::string csrf;
    StoreError error;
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
  struct Found {
    std::optional<Live> live;  // none: unknown, or past its lifetime
    StoreError error;          // the store could not be asked
  };

  /// The live session `token`.
  Found find(const std::string& token);

  /// Ends the session `token`; false when there was none (or the store could not be asked).
  bool close(const std::string& token);

  /// Ends every session signed in with the key whose hash is `keyHash` (a retired owner's
  /// key); how many ended.
  std::int64_t closeSignedInWith(const std::string& keyHash);

  std::chrono::seconds lifetime() const { return lifetime_; }

 private:
  std::int64_t now() const;

  Store* const store_;
  const std::size_t maxSessions_;
  const std::size_t maxPerCaller_;
  const std::chrono::seconds lifetime_;
  const SessionClock clock_;
};

}  // namespace service
