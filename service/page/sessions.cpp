// The page's sessions, kept in the store.
#include "service/page/sessions.h"

#include <algorithm>

#include "service/core/random.h"

namespace service {

// Derived from the session token alone, so open and find arrive at the same value and the record
// need not hold it. The prefix keeps it distinct from the token's plain hash, which names the
// session in the store.
std::string csrfTokenOf(std::string_view token) {
  if (token.empty()) return {};
  return sessionTokenHash("tolv page csrf\n" + std::string(token));
}

// Bounds of 0 are raised to 1.
PageSessionTable::PageSessionTable(Store* store, std::size_t maxSessions, std::chrono::seconds lifetime,
                                   SessionClock clock, std::size_t maxPerCaller)
    : store_(store),
      maxSessions_(std::max<std::size_t>(1, maxSessions)),
      maxPerCaller_(std::max<std::size_t>(1, maxPerCaller)),
      lifetime_(lifetime),
      clock_(std::move(clock)) {}

// Wall-clock time in whole seconds, the unit of a record's expiry; an empty clock means the
// system's.
std::int64_t PageSessionTable::now() const {
  const auto at = clock_ ? clock_() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

PageSessionTable::Opened PageSessionTable::open(const Caller& caller, const std::string& keyHash, bool identity) {
  Opened opened{randomHex(32), {}, {}};
  if (opened.token.empty()) return {};
  opened.csrf = csrfTokenOf(opened.token);
  const std::int64_t at = now();
  // The record gets the token's hash, never the token itself. Opened at 1000 with a lifetime of
  // 3600 seconds, it expires at 4600.
  const PageSessionRecord record{sessionTokenHash(opened.token), caller.name, keyHash, identity,
                                 at + static_cast<std::int64_t>(lifetime_.count())};
  // On failure the new token is dropped, so no caller holds one whose session was not stored.
  if (StoreError error = openPageSession(*store_, record, at, maxSessions_, maxPerCaller_); !error.empty()) {
    return {{}, {}, std::move(error)};
  }
  return opened;
}

// With neither a session nor an error in the result, there is no such session; an error means the
// store could not tell.
PageSessionTable::Found PageSessionTable::find(const std::string& token) {
  if (token.empty()) return {};
  PageSessionLookup found = findPageSession(*store_, sessionTokenHash(token), now());
  if (!found.error.empty()) return {std::nullopt, std::move(found.error)};
  if (!found.session) return {};
  PageSessionRecord& session = *found.session;
  // A member's default scope is read with the session, so that a change of it (members scope,
  // PATCH /me) holds at once in every process.
  Caller caller = Caller::owner();
  if (session.member != kOwnerAuthor) {
    const MemberLookup member = findMemberNamed(*store_, session.member);
    if (!member.error.empty()) return {std::nullopt, member.error};
    caller = Caller::member(session.member, member.defaultScope);
  }
  return {Live{csrfTokenOf(token), caller, std::move(session.keyHash), session.identity}, {}};
}

bool PageSessionTable::close(const std::string& token) {
  if (token.empty()) return false;
  return endPageSession(*store_, sessionTokenHash(token)).ended > 0;
}

// Matches the hash that open recorded, so no session token is needed.
std::int64_t PageSessionTable::closeSignedInWith(const std::string& keyHash) {
  return endPageSessionsOfKey(*store_, keyHash).ended;
}

}  // namespace service
