// The revisions of MCP this server speaks, and how a request names its own: a 2025 session's
// revision is negotiated in initialize; a request of the stateless revision (2026-07-28) names it
// in params._meta, beside the client's capabilities.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace service {

/// The stateless revision, spoken without a session.
inline constexpr std::string_view kMcpStatelessVersion = "2026-07-28";
/// Every revision spoken, newest first, as server/discover and -32022 list them.
inline constexpr std::array<std::string_view, 4> kMcpSupportedVersions = {"2026-07-28", "2025-11-25", "2025-06-18",
                                                                          "2025-03-26"};
/// The revisions of sessions, newest first; the newest is answered to an initialize that asks another.
inline constexpr std::array<std::string_view, 3> kMcpProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26"};
inline constexpr std::string_view kMcpLatestVersion = kMcpProtocolVersions[0];
/// The oldest revision: it has batches, and tools without titles or output schemas.
inline constexpr std::string_view kMcpVersionWithoutStructuredTools = kMcpProtocolVersions[2];

/// The _meta keys of the current revision.
inline constexpr const char* kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr const char* kMetaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";
inline constexpr const char* kMetaServerInfo = "io.modelcontextprotocol/serverInfo";
inline constexpr const char* kMetaSubscriptionId = "io.modelcontextprotocol/subscriptionId";

/// The version of this server, as initialize reports it.
extern const char* const kMcpServerVersion;

/// True for one of `kMcpProtocolVersions` (the revisions of sessions).
bool isMcpProtocolVersion(std::string_view version);

/// True for one of `kMcpSupportedVersions`.
bool isMcpSupportedVersion(std::string_view version);

/// True when `version` has JSON-RPC batches (only 2025-03-26 does).
bool mcpVersionHasBatches(std::string_view version);

/// True when `message` is a request of the stateless era: its params._meta names a revision.
bool isStatelessMcpRequest(const nlohmann::json& message);

/// For a request of the stateless era: nothing when its _meta is acceptable (revision
/// 2026-07-28, client capabilities an object), else the error to answer (-32602, -32022).
std::optional<nlohmann::ordered_json> checkStatelessMeta(const nlohmann::json& message);

/// The -32022 error for request `id` that asked for the revision `requested`: `message`, and in
/// its data the revisions spoken and the one asked for.
nlohmann::ordered_json mcpUnsupportedVersionResponse(const nlohmann::json& id, std::string_view message,
                                                     const std::string& requested);

}  // namespace service
