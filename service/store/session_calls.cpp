// The public calls of store.h for the sessions of the HTTP interfaces, the count of memories
// and the readiness question: each goes to the backend of the open store (backend.h).
#include "service/store/backend.h"

#include <algorithm>

namespace service {

std::string sessionTokenHash(std::string_view token) { return memberKeyHash(token); }

MemoryCount totalMemories(Store& store) {
  if (!store.backend) return {0, storeNotOpen()};
  MemoryCount counted = store.backend->totalMemories();
  noteOutcome(store, counted.error);
  return counted;
}

StoreError pingStore(Store& store) {
  if (!store.backend) return storeNotOpen();
  StoreError error = store.backend->ping();
  noteOutcome(store, error);
  return error;
}

StoreError openPageSession(Store& store, const PageSessionRecord& session, std::int64_t now, std::size_t total,
                           std::size_t perMember) {
  if (!store.backend) return storeNotOpen();
  StoreError error = store.backend->openPageSession(session, now, std::max<std::size_t>(1, total),
                                                    std::max<std::size_t>(1, perMember));
  noteOutcome(store, error);
  return error;
}

PageSessionLookup findPageSession(Store& store, const std::string& tokenHash, std::int64_t now) {
  if (!store.backend) return {std::nullopt, storeNotOpen()};
  if (tokenHash.empty()) return {};
  PageSessionLookup found = store.backend->findPageSession(tokenHash, now);
  noteOutcome(store, found.error);
  return found;
}

SessionChange endPageSession(Store& store, const std::string& tokenHash) {
  if (!store.backend) return {0, storeNotOpen()};
  if (tokenHash.empty()) return {};
  SessionChange change = store.backend->endPageSessions(false, tokenHash);
  noteOutcome(store, change.error);
  return change;
}

SessionChange endPageSessionsOfKey(Store& store, const std::string& keyHash) {
  if (!store.backend) return {0, storeNotOpen()};
  if (keyHash.empty()) return {};
  SessionChange change = store.backend->endPageSessions(true, keyHash);
  noteOutcome(store, change.error);
  return change;
}

StoreError openMcpSession(Store& store, const McpSessionRecord& session, std::int64_t idleBefore,
                          std::size_t maxSessions) {
  if (!store.backend) return storeNotOpen();
  StoreError error = store.backend->openMcpSession(session, idleBefore, std::max<std::size_t>(1, maxSessions));
  noteOutcome(store, error);
  return error;
}

McpSessionLookup useMcpSession(Store& store, const std::string& idHash, const std::string& member, std::int64_t now,
                               std::int64_t idleBefore, std::int64_t noteBefore) {
  if (!store.backend) return {std::nullopt, storeNotOpen()};
  if (idHash.empty()) return {};
  McpSessionLookup found = store.backend->useMcpSession(idHash, member, now, idleBefore, noteBefore);
  noteOutcome(store, found.error);
  return found;
}

SessionChange saveMcpSession(Store& store, const std::string& idHash, const std::string& state) {
  if (!store.backend) return {0, storeNotOpen()};
  SessionChange change = store.backend->saveMcpSession(idHash, state);
  noteOutcome(store, change.error);
  return change;
}

SessionChange endMcpSession(Store& store, const std::string& idHash, const std::string& member) {
  if (!store.backend) return {0, storeNotOpen()};
  SessionChange change = store.backend->endMcpSession(idHash, member);
  noteOutcome(store, change.error);
  return change;
}

}  // namespace service
