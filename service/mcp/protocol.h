// The Model Context Protocol over JSON-RPC 2.0, independent of any transport: one incoming
// message and the session it belongs to in, the message to send back (if any) out.
//
//   McpSession session;                       // one per client connection or HTTP session
//   McpContext context{&store, 2000};
//   if (auto answer = handleMcpMessage(session, context, line)) send(*answer);
//
// The session records the negotiated revision once `initialize` is answered; before that only
// `initialize` and `ping` are served. Revisions 2025-11-25, 2025-06-18 and 2025-03-26 are
// spoken; batches (JSON arrays) exist only in 2025-03-26. Tool failures are tool results with
// `isError`, never protocol errors; protocol errors carry the JSON-RPC codes below.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "service/store/store.h"

namespace service {

/// The revisions spoken, newest first; the newest is answered to a client that asks another.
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

/// The version of this server, as initialize reports it.
extern const char* const kMcpServerVersion;

/// True for one of `kMcpProtocolVersions`.
bool isMcpProtocolVersion(std::string_view version);

/// True when `version` has JSON-RPC batches (only 2025-03-26 does).
bool mcpVersionHasBatches(std::string_view version);

/// What one client has agreed with the server so far.
struct McpSession {
  std::string protocolVersion;  // empty until initialize is answered
  bool initialized = false;     // the client sent notifications/initialized
  std::string clientName;       // from initialize's clientInfo, cut to 200 bytes
  std::string clientVersion;
};

/// What the protocol needs besides the session.
struct McpContext {
  Store* store = nullptr;
  int recallChars = 2000;  // content bytes of each recall result
  std::string serverName = "tolv-memory-service";
  std::string serverVersion = kMcpServerVersion;
  std::string author = {};  // who the request's key names; what it remembers is theirs
};

/// The answer to one message text (a JSON object, or an array where batches exist), or
/// nothing when none is due (notifications, responses). Malformed JSON is answered -32700.
std::optional<std::string> handleMcpMessage(McpSession& session, const McpContext& context, std::string_view text);

/// The same for a message already parsed.
std::optional<nlohmann::ordered_json> handleMcpValue(McpSession& session, const McpContext& context,
                                                     const nlohmann::json& message);

/// A JSON-RPC error response; `id` null when the request's id could not be read.
nlohmann::ordered_json mcpErrorResponse(const nlohmann::json& id, int code, std::string_view message);

/// True when `message` is a single initialize request (an object with an id).
bool isMcpInitializeRequest(const nlohmann::json& message);

/// `value` as compact JSON text; invalid UTF-8 in strings is replaced, never fatal.
std::string dumpMcp(const nlohmann::ordered_json& value);

}  // namespace service
