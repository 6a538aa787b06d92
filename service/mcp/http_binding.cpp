// Streamable HTTP for MCP: request checks, sessions and the shape of the answers.
#include "service/mcp/http_binding.h"

#include <cstdlib>
#include <optional>

#include "service/core/key.h"
#include "service/core/limits.h"
#include "service/core/text.h"

namespace service {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// JSON-RPC's range for errors of the server itself: used for refusals of the transport.
constexpr int kTransportError = -32000;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A refusal with a JSON-RPC error body that has no id, as the transport's errors carry.
Reply refusal(int status, int code, const std::string& message) {
  return Reply{status, dumpMcp(mcpErrorResponse(json(), code, message)), {}};
}

// The media type of a Content-Type value, lower case, without parameters.
std::string mediaType(std::string_view value) { return asciiLower(trimmed(value.substr(0, value.find(';')))); }

struct Acceptable {
  bool json = false;
  bool eventStream = false;
};

// What an Accept value admits of the two types this binding can answer with. No Accept header
// admits everything.
Acceptable readAccept(const std::string* accept) {
  if (accept == nullptr) return {true, true};
  Acceptable result;
  std::string_view rest(*accept);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view range = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    std::string_view params;
    if (const std::size_t semicolon = range.find(';'); semicolon != std::string_view::npos) {
      params = range.substr(semicolon + 1);
      range = range.substr(0, semicolon);
    }
    // A range given q=0 is refused: look for a q parameter that is all zeros.
    bool refused = false;
    while (!params.empty()) {
      const std::size_t next = params.find(';');
      const std::string param = asciiLower(trimmed(params.substr(0, next)));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      if (param.rfind("q=", 0) == 0) refused = std::strtod(param.c_str() + 2, nullptr) <= 0.0;
    }
    if (refused) continue;
    const std::string type = asciiLower(trimmed(range));
    if (type == "*/*" || type == "application/*" || type == "application/json") result.json = true;
    if (type == "*/*" || type == "text/*" || type == "text/event-stream") result.eventStream = true;
  }
  return result;
}

// The answer put into the form the client accepts: JSON, or one SSE event.
Reply answerReply(const ojson& answer, const Acceptable& acceptable) {
  // An error that names no request (the message could not be read) means the POST itself
  // failed; every other answer, errors to identified requests included, is a 200.
  const bool unreadable = answer.is_object() && answer.contains("error") && answer["id"].is_null();
  Reply reply{unreadable ? 400 : 200, dumpMcp(answer), {}};
  if (!acceptable.json) {
    reply.body = "event: message\ndata: " + reply.body + "\n\n";
    reply.contentType = "text/event-stream";
    reply.headers.emplace_back("Cache-Control", "no-cache");
  }
  return reply;
}

Reply accepted() {
  Reply reply{202, "", {}};
  reply.contentType.clear();
  return reply;
}

Reply handlePost(McpHttpContext& context, const McpContext& protocol, const HttpRequest& request) {
  const std::string* contentType = findHeader(request, "Content-Type");
  if (contentType == nullptr || mediaType(*contentType) != "application/json") {
    return refusal(415, kTransportError, "Unsupported Media Type: the body must be Content-Type: application/json");
  }
  const Acceptable acceptable = readAccept(findHeader(request, "Accept"));
  if (!acceptable.json && !acceptable.eventStream) {
    return refusal(406, kTransportError, "Not Acceptable: accept application/json or text/event-stream");
  }
  if (request.body.size() > limits::kBody.bytes()) {
    return refusal(413, kTransportError, "Payload Too Large: the body is larger than " + formatSize(limits::kBody.bytes()));
  }
  json message;
  try {
    message = json::parse(request.body);
  } catch (const json::exception&) {
    return refusal(400, kJsonRpcParseError, "Parse error: the body is not valid JSON");
  }

  if (isMcpInitializeRequest(message)) {
    McpSession session;
    auto answer = handleMcpValue(session, protocol, message);
    if (!answer) return accepted();  // not reached: initialize requests are always answered
    Reply reply = answerReply(*answer, acceptable);
    if (answer->contains("result")) {
      const std::string id = newMcpSessionId();
      if (id.empty()) return refusal(500, kJsonRpcInternalError, "Internal error: no randomness for a session id");
      context.sessions.add(id, std::move(session));
      reply.headers.emplace_back("Mcp-Session-Id", id);
    }
    return reply;
  }

  const std::string* sessionId = findHeader(request, "Mcp-Session-Id");
  if (sessionId == nullptr) {
    return refusal(400, kTransportError, "Bad Request: Mcp-Session-Id header is required; send initialize first");
  }
  std::optional<McpSession> found = context.sessions.use(*sessionId);
  if (!found) return refusal(404, kTransportError, "Session not found; initialize again");
  McpSession session = std::move(*found);
  const bool wasInitialized = session.initialized;
  // The session is worked on as a copy so that no lock is held while the store works; only
  // the one change a message can make to it is written back.
  auto answer = handleMcpValue(session, protocol, message);
  if (session.initialized && !wasInitialized) context.sessions.markInitialized(*sessionId);
  if (!answer) return accepted();
  return answerReply(*answer, acceptable);
}

Reply handleDelete(McpHttpContext& context, const HttpRequest& request) {
  const std::string* sessionId = findHeader(request, "Mcp-Session-Id");
  if (sessionId == nullptr) return refusal(400, kTransportError, "Bad Request: Mcp-Session-Id header is required");
  if (!context.sessions.remove(*sessionId)) return refusal(404, kTransportError, "Session not found");
  Reply reply{200, "", {}};
  reply.contentType.clear();
  return reply;
}

}  // namespace

std::string hostOfHostHeader(std::string_view value) {
  value = trimmed(value);
  if (value.empty()) return {};
  std::string_view host;
  std::string_view rest;
  if (value.front() == '[') {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos) return {};
    host = value.substr(1, close - 1);
    rest = value.substr(close + 1);
    if (host.empty()) return {};
  } else {
    const std::size_t colon = value.find(':');
    host = value.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
    if (host.empty()) return {};
  }
  if (!rest.empty()) {
    if (rest.front() != ':') return {};
    for (const char c : rest.substr(1)) {
      if (c < '0' || c > '9') return {};
    }
  }
  for (const char c : host) {
    // A host name, an IPv4 address or an IPv6 address: nothing else belongs in one.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_' || c == ':' || c == '%';
    if (!ok) return {};
  }
  std::string name = asciiLower(host);
  if (!name.empty() && name.back() == '.') name.pop_back();  // "localhost." is localhost
  return name;
}

std::string hostOfOrigin(std::string_view value) {
  value = trimmed(value);
  const std::size_t scheme = value.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return {};
  std::string_view authority = value.substr(scheme + 3);
  authority = authority.substr(0, authority.find('/'));
  if (authority.find('@') != std::string_view::npos) return {};
  return hostOfHostHeader(authority);
}

bool isMcpHostAllowed(const McpHttpContext& context, std::string_view host) {
  if (host.empty()) return false;
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return true;
  if (!context.listenHost.empty() && host == asciiLower(context.listenHost)) return true;
  for (const auto& allowed : context.allowedHosts) {
    if (host == hostOfHostHeader(allowed) || host == asciiLower(allowed)) return true;
  }
  return false;
}

Reply handleMcpHttp(McpHttpContext& context, const HttpRequest& request) {
  // DNS rebinding: a page of another site reaches a loopback service under its own name, so
  // the Host (and a browser's Origin) must name this machine or a host the user allowed.
  if (const std::string* host = findHeader(request, "Host"); host != nullptr) {
    if (!isMcpHostAllowed(context, hostOfHostHeader(*host))) {
      return refusal(403, kTransportError, "Forbidden: the Host header names a host this service does not serve");
    }
  }
  if (const std::string* origin = findHeader(request, "Origin"); origin != nullptr) {
    if (!isMcpHostAllowed(context, hostOfOrigin(*origin))) {
      return refusal(403, kTransportError, "Forbidden: requests from this Origin are not accepted");
    }
  }
  McpContext protocol = context.protocol;
  protocol.author = kOwnerAuthor;
  if (context.requireKey) {
    const std::string* authorization = findHeader(request, "Authorization");
    // The owner's key, or a member's (asked of the store on every request).
    const Caller caller = authorization != nullptr ? identifyCaller(context.protocol.store, context.key, *authorization)
                                                   : Caller{};
    if (!caller.error.empty()) {
      Reply reply = refusal(503, kJsonRpcInternalError, "Service Unavailable: " + caller.error);
      reply.headers.emplace_back("Retry-After", "1");
      return reply;
    }
    if (caller.author) protocol.author = *caller.author;
    if (authorization == nullptr || !caller.author) {
      Reply reply = refusal(401, kTransportError,
                            authorization == nullptr ? "Unauthorized: send the header \"Authorization: Bearer KEY\""
                                                     : "Unauthorized: invalid API key");
      reply.headers.emplace_back("WWW-Authenticate", authorization == nullptr
                                                         ? "Bearer realm=\"tolv-memory-service\""
                                                         : "Bearer realm=\"tolv-memory-service\", error=\"invalid_token\"");
      return reply;
    }
  }
  if (request.method != "POST" && request.method != "DELETE") {
    Reply reply = refusal(405, kTransportError,
                          request.method == "GET" ? "Method Not Allowed: this server offers no event stream"
                                                  : "Method Not Allowed: use POST");
    reply.headers.emplace_back("Allow", "POST, DELETE");
    return reply;
  }
  if (const std::string* version = findHeader(request, "MCP-Protocol-Version"); version != nullptr) {
    if (!isMcpProtocolVersion(trimmed(*version))) {
      return refusal(400, kTransportError, "Bad Request: unsupported MCP-Protocol-Version " + dumpMcp(ojson(*version)));
    }
  }
  if (request.method == "DELETE") return handleDelete(context, request);
  return handlePost(context, protocol, request);
}

}  // namespace service
