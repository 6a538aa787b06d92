// The Model Context Protocol over JSON-RPC 2.0, independent of any transport: one incoming
// message and the session it belongs to in, the message to send back (if any) out.
//
//   McpSession session;                       // one per client connection or HTTP session
//   McpContext context{&store, 2000};
//   if (auto answer = handleMcpMessage(session, context, line)) send(*answer);
//
// Two eras are served side by side, chosen per request:
//   2026-07-28   stateless: every request carries its revision and the client's capabilities in
//                params._meta; no initialize, no session, nothing kept between requests.
//                Results carry resultType (and cache hints where the revision asks for them);
//                ping, logging/setLevel and resources/subscribe are gone (-32601).
//   2025-11-25, 2025-06-18, 2025-03-26
//                a session: the revision negotiated in initialize; before it only initialize
//                and ping are served. Batches (JSON arrays) exist only in 2025-03-26.
// A request whose _meta names a revision is of the current era; every other one of the older.
// Tool failures are tool results with `isError`; an unknown tool is Invalid params (-32602).
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/core/limits.h"
#include "service/store/store.h"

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

/// JSON-RPC error codes.
inline constexpr int kJsonRpcParseError = -32700;
inline constexpr int kJsonRpcInvalidRequest = -32600;
inline constexpr int kJsonRpcMethodNotFound = -32601;
inline constexpr int kJsonRpcInvalidParams = -32602;
inline constexpr int kJsonRpcInternalError = -32603;
/// The errors of the current revision.
inline constexpr int kMcpHeaderMismatch = -32020;
inline constexpr int kMcpMissingClientCapability = -32021;
inline constexpr int kMcpUnsupportedVersion = -32022;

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

/// What one client has agreed with the server so far.
struct McpSession {
  std::string protocolVersion;  // empty until initialize is answered
  bool initialized = false;     // the client sent notifications/initialized
  std::string clientName;       // from initialize's clientInfo, cut to 200 bytes
  std::string clientVersion;
  std::vector<std::string> subscriptions;  // resources/subscribe URIs, at most kMaxMcpSubscriptions
};

/// Resources one session or one subscriptions/listen request may watch.
inline constexpr std::size_t kMaxMcpSubscriptions = limits::kMcpSubscriptions.bytes();

/// What the protocol needs besides the session.
struct McpContext {
  Store* store = nullptr;
  int recallChars = 2000;  // content bytes of each recall result
  std::string serverName = "tolv-memory-service";
  std::string serverVersion = kMcpServerVersion;
  // The transport delivers change notifications (subscriptions/listen, resources/subscribe):
  // declared in the capabilities only then.
  bool changeNotifications = false;
  std::string author = {};  // who the request's key names; what it remembers is theirs
};

/// How a request is to be read: by what it carries, or (on HTTP, when MCP-Protocol-Version names
/// the stateless revision) as one of the current era whatever it carries.
enum class McpEra { byMessage, stateless };

/// The answer to one message text (a JSON object, or an array where batches exist), or
/// nothing when none is due (notifications, responses). Malformed JSON is answered -32700.
std::optional<std::string> handleMcpMessage(McpSession& session, const McpContext& context, std::string_view text);

/// The same for a message already parsed.
std::optional<nlohmann::ordered_json> handleMcpValue(McpSession& session, const McpContext& context,
                                                     const nlohmann::json& message, McpEra era = McpEra::byMessage);

/// True when `message` is a request of the stateless era: its params._meta names a revision.
bool isStatelessMcpRequest(const nlohmann::json& message);

/// For a request of the stateless era: nothing when its _meta is acceptable (revision
/// 2026-07-28, client capabilities an object), else the error to answer (-32602, -32022).
std::optional<nlohmann::ordered_json> checkStatelessMeta(const nlohmann::json& message);

/// The filter of a subscriptions/listen request (its params.notifications), as honoured.
struct McpListenFilter {
  bool resourcesListChanged = false;
  std::vector<std::string> resourceSubscriptions;  // memory:// URIs, at most kMaxMcpSubscriptions
};

/// Reads the filter of a subscriptions/listen request that checkStatelessMeta accepted; an error
/// answer when it is malformed.
std::optional<nlohmann::ordered_json> readListenFilter(const nlohmann::json& message, McpListenFilter& filter);

/// notifications/subscriptions/acknowledged for the listen request `id` with `filter`.
nlohmann::ordered_json mcpListenAcknowledged(const nlohmann::json& id, const McpListenFilter& filter);

/// A change notification ("notifications/resources/list_changed", or
/// "notifications/resources/updated" with `uri`), tagged with the listen request's id when
/// `subscriptionId` is not null (the stateless era).
nlohmann::ordered_json mcpChangeNotification(std::string_view method, const std::string& uri,
                                             const nlohmann::json& subscriptionId);

/// A JSON-RPC error response; `id` null when the request's id could not be read.
nlohmann::ordered_json mcpErrorResponse(const nlohmann::json& id, int code, std::string_view message);

/// True when `message` is a single initialize request (an object with an id).
bool isMcpInitializeRequest(const nlohmann::json& message);

/// `value` as compact JSON text; invalid UTF-8 in strings is replaced, never fatal.
std::string dumpMcp(const nlohmann::ordered_json& value);

}  // namespace service
