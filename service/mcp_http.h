// The Streamable HTTP binding of MCP at /mcp: request value in, reply value out.
//
//   McpHttpContext mcp;
//   mcp.protocol = {&store, options.recallChars};
//   mcp.key = key;  mcp.listenHost = options.listen.host;  mcp.allowedHosts = options.allowedHosts;
//   routes.mcp = [&mcp](const HttpRequest& r) { return handleMcpHttp(mcp, r); };
//
// Checks run in this order: Host and Origin against DNS rebinding (403), the bearer key (401),
// the method (GET and others 405: no server stream is offered), the MCP-Protocol-Version header
// (400 for a revision not spoken; when absent, the session's negotiated one holds), then for a
// POST Content-Type (415) and Accept (406), and the session (400 without one, 404 for one that
// is unknown or ended). An initialize request opens a session whose id the answer carries in
// Mcp-Session-Id; DELETE ends it (200, no body). Answers are application/json (one SSE event
// when the client accepts only text/event-stream); a POST of notifications or responses only
// gets 202.
//
// Calls may come from many threads at once; the session table has a lock of its own and is
// bounded: past `maxSessions` the least recently used session is dropped.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "service/http_types.h"
#include "service/mcp_protocol.h"

namespace service {

/// Sessions kept at most, by default.
inline constexpr std::size_t kMaxMcpSessions = 10000;

/// The path the binding is served at.
inline constexpr std::string_view kMcpPath = "/mcp";

/// Everything the binding needs; one per listener, shared by its threads.
struct McpHttpContext {
  McpContext protocol;
  std::string key;                        // the bearer key callers must present
  bool requireKey = true;                 // false: --no-key
  std::string listenHost;                 // the address listened on, also accepted as a host
  std::vector<std::string> allowedHosts;  // further host names accepted in Host and Origin
  std::size_t maxSessions = kMaxMcpSessions;

  struct SessionEntry {
    McpSession session;
    std::list<std::string>::iterator recency;
  };
  std::mutex mutex;                                          // guards the two members below
  std::unordered_map<std::string, SessionEntry> sessions;    // by session id
  std::list<std::string> recency;                            // session ids, most recently used first
};

/// The answer to one request for /mcp.
Reply handleMcpHttp(McpHttpContext& context, const HttpRequest& request);

/// The host named by a Host header value ("name", "name:port", "[v6]:port"), lower case and
/// without brackets; empty when the value is not of that form.
std::string hostOfHostHeader(std::string_view value);

/// The host of an Origin header value ("scheme://host[:port]"); empty for "null" or anything else.
std::string hostOfOrigin(std::string_view value);

/// True when `host` (as the two functions above give it) is localhost, 127.0.0.1, ::1, the
/// listening host or one of the allowed hosts.
bool isMcpHostAllowed(const McpHttpContext& context, std::string_view host);

/// A new session id: 128 random bits as 32 hexadecimal digits; empty when the system has no
/// randomness to give.
std::string newMcpSessionId();

/// Number of sessions open now.
std::size_t mcpSessionCount(McpHttpContext& context);

}  // namespace service
