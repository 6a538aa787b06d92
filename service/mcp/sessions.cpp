// The 2025-era sessions, kept in the store.
#include "service/mcp/sessions.h"

#include <nlohmann/json.hpp>

#include "service/core/limits.h"
#include "service/core/random.h"
#include "service/core/text.h"

namespace service {

using json = nlohmann::json;

namespace {

StoreError noStore() { return {StoreCode::failed, "the sessions have no store"}; }

}  // namespace

std::string mcpSessionState(const McpSession& session) {
  json subscriptions = json::array();
  for (const McpWatchedResource& watched : session.subscriptions) {
    subscriptions.push_back({{"uri", watched.uri}, {"digest", watched.digest ? json(*watched.digest) : json()}});
  }
  return dumpJson(json{{"protocolVersion", session.protocolVersion},
                       {"initialized", session.initialized},
                       {"clientName", session.clientName},
                       {"clientVersion", session.clientVersion},
                       {"subscriptions", std::move(subscriptions)}});
}

std::optional<McpSession> mcpSessionFromState(const std::string& state) {
  const json value = json::parse(state, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  McpSession session;
  try {
    session.protocolVersion = value.value("protocolVersion", "");
    session.initialized = value.value("initialized", false);
    session.clientName = value.value("clientName", "");
    session.clientVersion = value.value("clientVersion", "");
    for (const json& watched : value.value("subscriptions", json::array())) {
      McpWatchedResource resource{watched.at("uri").get<std::string>(), std::nullopt};
      if (const json& digest = watched.at("digest"); digest.is_number_unsigned()) {
        resource.digest = digest.get<std::size_t>();
      }
      session.subscriptions.push_back(std::move(resource));
    }
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return session;
}

std::int64_t McpSessionTable::now() const {
  const auto at = clock_ ? clock_() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

McpSessionTable::Opened McpSessionTable::open(const std::string& member, const McpSession& session) {
  if (store_ == nullptr) return {{}, noStore()};
  std::string id = newMcpSessionId();
  if (id.empty()) return {};
  const std::int64_t at = now();
  const McpSessionRecord record{sessionTokenHash(id), member, mcpSessionState(session), at};
  if (StoreError error = openMcpSession(*store_, record, at - limits::kMcpSessionIdle.value, maxSessions_);
      !error.empty()) {
    return {{}, std::move(error)};
  }
  return {std::move(id), {}};
}

McpSessionTable::Found McpSessionTable::use(const std::string& id, const std::string& member) {
  if (store_ == nullptr) return {std::nullopt, noStore()};
  if (id.empty()) return {};
  const std::int64_t at = now();
  McpSessionLookup found = useMcpSession(*store_, sessionTokenHash(id), member, at,
                                         at - limits::kMcpSessionIdle.value, at - kMcpSessionNoteInterval.count());
  if (!found.error.empty()) return {std::nullopt, std::move(found.error)};
  if (!found.session) return {};
  return {mcpSessionFromState(found.session->state), {}};
}

StoreError McpSessionTable::save(const std::string& id, const McpSession& session) {
  if (store_ == nullptr) return noStore();
  return saveMcpSession(*store_, sessionTokenHash(id), mcpSessionState(session)).error;
}

McpSessionTable::Ended McpSessionTable::remove(const std::string& id, const std::string& member) {
  if (store_ == nullptr) return {false, noStore()};
  if (id.empty()) return {};
  SessionChange change = endMcpSession(*store_, sessionTokenHash(id), member);
  return {change.ended > 0, std::move(change.error)};
}

std::string newMcpSessionId() { return randomHex(16); }

}  // namespace service
