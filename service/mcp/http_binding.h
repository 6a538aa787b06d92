// The Streamable HTTP binding of MCP at /mcp: request value in, reply value out.
//
//   McpHttpContext mcp;
//   mcp.protocol = {&store, options.recallChars};
//   addMcpRoutes(table, mcp);
//
// The front door (http/front_door.h) has checked Host and Origin against DNS rebinding (403), the
// bearer key (401), the method (405 but for POST, DELETE and a 2025 session's GET stream) and a
// POST's Content-Type (415) before the binding runs; it checks Accept (406) and the body's JSON
// (400). Then the era, per request:
//   2026-07-28  when MCP-Protocol-Version names it or the body's params._meta names a revision:
//               stateless, no session read or made (an Mcp-Session-Id is ignored).
//               subscriptions/listen is answered with a stream of server-sent events: the
//               acknowledgement, then the change notifications (streams.h) until either side
//               closes it. The headers
//               must agree with the body (MCP-Protocol-Version with _meta, Mcp-Method with the
//               method, Mcp-Name with params.name or params.uri, "=?base64?…?=" decoded), else
//               400 with -32020 (as is any of the three headers on more than one line, in
//               either era); the other refusals of the request itself are 400 too (-32022
//               with the versions spoken, -32602 for _meta), a method this server does not have
//               404 (initialize and ping included); a method's own errors are in a 200.
//   2025-*      otherwise: a header naming no revision spoken is 400 with -32022; an initialize
//               request opens a session whose id the answer carries in Mcp-Session-Id; other
//               requests need it (400 without one, 404 for one that is unknown or ended); DELETE
//               ends it (200, no body); GET opens its stream of change notifications
//               (list_changed, and updated for what it subscribed to).
// Answers are application/json (one SSE event when the client accepts only text/event-stream);
// a POST of notifications or responses only gets 202. A tool call that writes (isMcpWriteCall) is
// answered through Reply::later once the store has committed it: the store's writer hands the
// result over, and the server renders it as it writes the answer (LaterReply::sendBuilt).
//
// Calls may come from many threads at once; the session table (sessions.h) has a lock of its own
// and is bounded: past its bound the least recently used session is dropped.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/core/limits.h"
#include "service/core/caller.h"
#include "service/http/route_table.h"
#include "service/http/types.h"
#include "service/mcp/context.h"
#include "service/mcp/sessions.h"
#include "service/mcp/streams.h"

namespace service {

/// Sessions kept at most, by default.
inline constexpr std::size_t kMaxMcpSessions = limits::kMcpSessions.bytes();

/// The path the binding is served at.
inline constexpr std::string_view kMcpPath = "/mcp";

/// Everything the binding needs; one per listener, shared by its threads. The settings are fixed
/// before the first request; the session table guards itself.
struct McpHttpContext {
  McpContext protocol;
  McpSessionTable sessions{kMaxMcpSessions};
  // The change notification streams, made with the first one.
  std::once_flag streamsMade;
  std::unique_ptr<McpStreamHub> streams;
};

/// The answer to one request for /mcp from `caller`, whom the front door let in.
Reply handleMcpHttp(McpHttpContext& context, const Caller& caller, const HttpRequest& request);

/// How /mcp words the front door's refusals and those of the HTTP layer below (413, 414, 431,
/// 408, framing 400, 500): JSON-RPC errors without an id.
const RouteFamily& mcpFamily();

/// Adds /mcp (POST, GET, DELETE) to `table`; `context` must outlive it.
void addMcpRoutes(RouteTable& table, McpHttpContext& context);

/// Whether a complete request for /mcp may change stored data: a tools/call of a tool that is not
/// read-only (told by the Mcp-Method and Mcp-Name headers when sent, else by reading the message).
/// Runs on the I/O thread.
bool mcpRequestWrites(const HttpRequest& request);

}  // namespace service
