// Streamable HTTP for MCP: request checks, sessions and the shape of the answers.
#include "service/mcp/http_binding.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

#include "service/core/json_strict.h"
#include "service/core/key.h"
#include "service/core/limits.h"
#include "service/core/text.h"
#include "service/mcp/jsonrpc.h"
#include "service/mcp/protocol.h"
#include "service/mcp/revisions.h"
#include "service/mcp/subscriptions.h"
#include "service/mcp/tools.h"

namespace service {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// JSON-RPC's range for errors of the server itself: used for refusals of the transport.
constexpr int kTransportError = -32000;

// The headers a gateway may route or authorise a request by: each must come on one line at
// most, since one reader would take the first line and another the last.
constexpr std::string_view kSingleHeaders[] = {"MCP-Protocol-Version", "Mcp-Method", "Mcp-Name"};

// The first of kSingleHeaders that `request` carries on more than one line; empty when none.
std::string_view repeatedHeader(const HttpRequest& request) {
  for (const std::string_view name : kSingleHeaders) {
    int lines = 0;
    for (const auto& [key, value] : request.headers) {
      if (asciiLower(key) == asciiLower(name)) ++lines;
    }
    if (lines > 1) return name;
  }
  return {};
}

// A refusal with a JSON-RPC error body that has no id, as the transport's errors carry.
Reply refusal(int status, int code, const std::string& message) {
  return Reply{status, dumpMcp(mcpErrorResponse(json(), code, message)), {}};
}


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
      const std::string param = asciiLower(trimBlanks(params.substr(0, next)));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      if (param.rfind("q=", 0) == 0) refused = std::strtod(param.c_str() + 2, nullptr) <= 0.0;
    }
    if (refused) continue;
    const std::string type = asciiLower(trimBlanks(range));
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

// The answer when the sessions cannot be asked of the store.
Reply sessionsUnavailable(const StoreError& error) {
  if (error.code == StoreCode::unavailable) {
    Reply reply = refusal(503, kJsonRpcInternalError, "Service Unavailable: the sessions cannot be asked just now");
    reply.headers.emplace_back("Retry-After", "1");
    return reply;
  }
  return refusal(500, kJsonRpcInternalError, "Internal error: the sessions cannot be asked");
}

Reply methodNotAllowed(const std::string& message) {
  Reply reply = refusal(405, kTransportError, message);
  reply.headers.emplace_back("Allow", "GET, POST, DELETE");
  return reply;
}

Reply unauthorized(const std::string& message, const char* challenge) {
  Reply reply = refusal(401, kTransportError, message);
  reply.headers.emplace_back("WWW-Authenticate", challenge);
  return reply;
}

// The refusals of the front door, in the words /mcp has always used.
Reply refuseMcp(const RefusedRequest& refused) {
  switch (refused.why) {
    case Refusal::hostRefused:
      return refusal(403, kTransportError, "Forbidden: the Host header names a host this service does not serve");
    case Refusal::originRefused:
      return refusal(403, kTransportError, "Forbidden: requests from this Origin are not accepted");
    case Refusal::missingCredential:
      return unauthorized("Unauthorized: send the header \"Authorization: Bearer KEY\"",
                          "Bearer realm=\"tolv-memory-service\"");
    case Refusal::badCredential:
      return unauthorized("Unauthorized: invalid API key",
                          "Bearer realm=\"tolv-memory-service\", error=\"invalid_token\"");
    case Refusal::methodNotAllowed:
      return methodNotAllowed("Method Not Allowed: use POST");
    case Refusal::unsupportedMediaType:
      return refusal(415, kTransportError, "Unsupported Media Type: the body must be Content-Type: application/json");
    case Refusal::unavailable: {
      Reply reply = refusal(503, kJsonRpcInternalError, "Service Unavailable: " + refused.detail);
      reply.headers.emplace_back("Retry-After", "1");
      return reply;
    }
    case Refusal::lookupFailed:
      return refusal(500, kJsonRpcInternalError, "Internal error: " + refused.detail);
    case Refusal::tooManyFailures: {
      Reply reply = refusal(429, kTransportError,
                            "Too Many Requests: too many failed attempts from this address; try again in a few seconds");
      reply.headers.emplace_back("Retry-After", "10");
      return reply;
    }
    case Refusal::insufficientScope:
      return refusal(403, kTransportError, "Forbidden: the token lacks the scope " + refused.detail + " this request needs");
    case Refusal::notMember:
      return refusal(403, kTransportError, "Forbidden: the token names no member of this service");
    case Refusal::notFound:
    case Refusal::crossSiteChange:
    case Refusal::missingCsrf:
      break;
  }
  return refusal(refused.status, kTransportError, "Refused");
}

// A refusal of the HTTP layer: a JSON-RPC error without an id, as every other /mcp refusal.
Reply transportRefusal(int status, std::string_view message) {
  const int code = status >= 500 ? kJsonRpcInternalError : kJsonRpcInvalidRequest;
  std::string text(message);
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return refusal(status, code, text);
}

// Whether a call of the tool `name` may change stored data.
bool writesWith(std::string_view name) {
  const McpToolEntry* tool = findMcpTool(name);
  return tool == nullptr || !tool->readOnly;
}

// Whether one JSON-RPC message is a tools/call of a tool that may change stored data.
bool messageWrites(const json& message) {
  if (!message.is_object() || message.value("method", json()) != "tools/call") return false;
  const json params = message.value("params", json());
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) return true;
  return writesWith(params["name"].get_ref<const std::string&>());
}

Reply accepted() {
  Reply reply{202, "", {}};
  reply.contentType.clear();
  return reply;
}

// The HTTP status of an answer of the stateless era. A request the revision refuses (headers,
// _meta, version: `refused`) is 400, a method this server does not have 404, as the revision
// prescribes so that a client can tell the era apart; a method's own errors (an unknown tool or
// resource) are JSON-RPC errors of a 200, as in the 2025 sessions.
int statelessStatus(const ojson& answer, bool refused) {
  if (!answer.is_object() || !answer.contains("error")) return 200;
  const int code = answer["error"].value("code", 0);
  if (code == kJsonRpcMethodNotFound) return 404;
  if (code == kJsonRpcInternalError) return 500;
  return refused ? 400 : 200;
}

Reply statelessReply(const ojson& answer, const Acceptable& acceptable, bool refused = true) {
  Reply reply = answerReply(answer, acceptable);
  reply.status = statelessStatus(answer, refused);
  return reply;
}

// The value of an Mcp-Name header: as sent, or decoded from the "=?base64?…?=" form; nothing
// when that form does not hold valid base64.
std::optional<std::string> headerName(std::string_view value) {
  constexpr std::string_view kStart = "=?base64?";
  constexpr std::string_view kEnd = "?=";
  if (value.size() < kStart.size() + kEnd.size() || value.substr(0, kStart.size()) != kStart ||
      value.substr(value.size() - kEnd.size()) != kEnd) {
    return std::string(value);
  }
  const std::string_view encoded = value.substr(kStart.size(), value.size() - kStart.size() - kEnd.size());
  if (encoded.size() % 4 != 0) return std::nullopt;
  std::string decoded;
  unsigned bits = 0;
  int count = 0;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    int digit = -1;
    if (c >= 'A' && c <= 'Z') digit = c - 'A';
    if (c >= 'a' && c <= 'z') digit = c - 'a' + 26;
    if (c >= '0' && c <= '9') digit = c - '0' + 52;
    if (c == '+') digit = 62;
    if (c == '/') digit = 63;
    if (c == '=' && i + 2 >= encoded.size()) {
      ++padding;
      continue;
    }
    if (digit < 0 || padding > 0) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(digit);
    count += 6;
    if (count >= 8) {
      count -= 8;
      decoded.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return decoded;
}

// The headers of a stateless request against its body: the revision (checked with the body's
// before anything else), Mcp-Method, and Mcp-Name where the method names a tool, resource or
// prompt. Nothing when they agree, else the HeaderMismatch (-32020) answer.
std::optional<ojson> checkStatelessHeaders(const HttpRequest& request, const json& message) {
  const json& id = message.contains("id") ? message["id"] : json();
  const auto mismatch = [&id](const std::string& why) {
    return mcpErrorResponse(id, kMcpHeaderMismatch, "Header mismatch: " + why);
  };
  const std::string* version = findHeader(request, "MCP-Protocol-Version");
  if (version == nullptr) return mismatch("the MCP-Protocol-Version header is required");
  const json& params = message.contains("params") && message["params"].is_object() ? message["params"] : json();
  if (params.is_object() && params.contains("_meta") && params["_meta"].is_object()) {
    const json& meta = params["_meta"];
    if (const auto asked = meta.find(kMetaProtocolVersion);
        asked != meta.end() && asked->is_string() && asked->get_ref<const std::string&>() != trimBlanks(*version)) {
      return mismatch("MCP-Protocol-Version header value " + dumpMcp(ojson(std::string(trimBlanks(*version)))) +
                      " does not match the body's " + dumpMcp(ojson(*asked)));
    }
  }
  if (auto error = checkStatelessMeta(message)) return error;
  const std::string* method = findHeader(request, "Mcp-Method");
  const std::string& bodyMethod = message["method"].get_ref<const std::string&>();
  if (method == nullptr) return mismatch("the Mcp-Method header is required");
  if (trimBlanks(*method) != bodyMethod) {
    return mismatch("Mcp-Method header value " + dumpMcp(ojson(std::string(trimBlanks(*method)))) +
                    " does not match the body's " + dumpMcp(ojson(bodyMethod)));
  }
  const char* nameField = bodyMethod == "tools/call" || bodyMethod == "prompts/get" ? "name"
                          : bodyMethod == "resources/read"                          ? "uri"
                                                                                    : nullptr;
  if (nameField != nullptr && params.is_object() && params.contains(nameField) && params[nameField].is_string()) {
    const std::string& bodyName = params[nameField].get_ref<const std::string&>();
    const std::string* name = findHeader(request, "Mcp-Name");
    if (name == nullptr) return mismatch("the Mcp-Name header is required for " + bodyMethod);
    const std::optional<std::string> decoded = headerName(trimBlanks(*name));
    if (!decoded) return mismatch("the Mcp-Name header holds invalid base64");
    if (*decoded != bodyName) {
      return mismatch("Mcp-Name header value " + dumpMcp(ojson(*decoded)) + " does not match the body's " +
                      dumpMcp(ojson(bodyName)));
    }
  }
  return std::nullopt;
}

McpStreamHub& streamsOf(McpHttpContext& context) {
  std::call_once(context.streamsMade,
                 [&context] { context.streams = std::make_unique<McpStreamHub>(*context.protocol.store); });
  return *context.streams;
}

// A stream of server-sent events that starts with `first` (empty: nothing) and goes on with
// what `hub` sends to the listener `add` registers.
Reply streamReply(std::string first, std::function<void(std::shared_ptr<ReplyStream>)> start) {
  Reply reply{200, std::move(first), {}};
  reply.contentType = "text/event-stream";
  reply.headers.emplace_back("Cache-Control", "no-cache");
  reply.headers.emplace_back("X-Accel-Buffering", "no");
  reply.stream = std::move(start);
  return reply;
}

// subscriptions/listen: the acknowledgement, then the notifications it asked for.
Reply listenReply(McpHttpContext& context, const Viewer& viewer, const json& message, const Acceptable& acceptable) {
  McpListenFilter filter;
  if (auto error = readListenFilter(message, filter)) return statelessReply(*error, acceptable);
  if (!acceptable.eventStream) {
    return statelessReply(mcpErrorResponse(message["id"], kJsonRpcInvalidRequest,
                                           "Invalid Request: subscriptions/listen answers with text/event-stream"),
                          acceptable);
  }
  McpStreamHub& hub = streamsOf(context);
  const json id = message["id"];
  // Where the listener starts, read before the acknowledgement goes out.
  McpStreamListener listener{id, filter.resourcesListChanged, hub.mark(),
                             watchFromNow(*context.protocol.store, filter.resourceSubscriptions, viewer), nullptr,
                             viewer};
  return streamReply(McpStreamHub::event(dumpMcp(mcpListenAcknowledged(id, filter))),
                     [&hub, listener = std::move(listener)](std::shared_ptr<ReplyStream> stream) mutable {
                       hub.add(std::move(stream), std::move(listener));
                     });
}

// GET /mcp of a 2025 session: its stream of change notifications, from its opening on (its
// subscriptions each from their own acknowledgement on).
Reply sessionStream(McpHttpContext& context, const Viewer& viewer, const HttpRequest& request,
                    const std::string& member) {
  if (!readAccept(findHeader(request, "Accept")).eventStream) {
    return refusal(406, kTransportError, "Not Acceptable: the stream is text/event-stream");
  }
  const std::string* sessionId = findHeader(request, "Mcp-Session-Id");
  McpSessionTable::Found found = context.sessions.use(*sessionId, member);
  if (!found.error.empty()) return sessionsUnavailable(found.error);
  if (!found.session) return refusal(404, kTransportError, "Session not found; initialize again");
  McpStreamHub& hub = streamsOf(context);
  McpSessionTable& sessions = context.sessions;
  const std::string id = *sessionId;
  // What the session watches is asked of the store before each look: it may subscribe through
  // another process. While the store cannot be asked, the stream watches what it watched.
  auto watched = std::make_shared<std::vector<McpWatchedResource>>(found.session->subscriptions);
  McpStreamListener listener{json(),
                             true,
                             hub.mark(),
                             {},
                             [&sessions, id, member, watched]() -> std::optional<std::vector<McpWatchedResource>> {
                               McpSessionTable::Found now = sessions.use(id, member);
                               if (!now.error.empty()) return *watched;
                               if (!now.session) return std::nullopt;
                               *watched = now.session->subscriptions;
                               return *watched;
                             },
                             viewer};
  return streamReply(":\n\n", [&hub, listener = std::move(listener)](std::shared_ptr<ReplyStream> stream) mutable {
    hub.add(std::move(stream), std::move(listener));
  });
}

// What makes the reply to a message of its answer (nothing: none is due).
using ToReply = std::function<Reply(const std::optional<ojson>& answer)>;

// The reply to a tool call that writes, given once the store has committed it (Reply::later):
// no thread of the server waits for the commit. The store's writer only hands the result over;
// the result is rendered and the reply made where the server builds an answer it is given
// (LaterReply::sendBuilt: on its I/O thread, as light work, as REST's remember is).
Reply answerLater(McpContext protocol, McpSession session, const json& message, McpEra era, ToReply toReply) {
  Reply reply;
  reply.later = [protocol = std::move(protocol), session = std::move(session),
                 message = std::make_shared<const json>(message), era,
                 toReply = std::move(toReply)](std::shared_ptr<LaterReply> taker) mutable {
    // The reply made by the task the store's continuation posts; one answered before any store
    // call (a refused argument) is given at once.
    struct Building {
      std::atomic<bool> inTask{false};
      std::optional<Reply> reply;
    };
    auto building = std::make_shared<Building>();
    protocol.post = [taker, building](std::function<void()> task) {
      taker->sendBuilt(
          [building, task = std::move(task)] {
            building->inTask = true;
            task();
            return building->reply ? std::move(*building->reply)
                                   : refusal(500, kJsonRpcInternalError, "Internal error: no answer was made");
          },
          LaterReply::Build::light);
    };
    handleMcpValueThen(session, protocol, *message, era, [taker, building, toReply](std::optional<ojson> answer) {
      if (building->inTask) {
        building->reply = toReply(answer);
      } else {
        taker->send(toReply(answer));
      }
    });
  };
  return reply;
}

// A POST of the stateless era: no session is read or made (an Mcp-Session-Id is ignored).
Reply handleStatelessPost(McpHttpContext& context, const McpContext& protocol, const HttpRequest& request,
                          const json& message, const Acceptable& acceptable) {
  if (!message.is_object() || !message.contains("method") || !message["method"].is_string()) {
    return statelessReply(mcpErrorResponse(message.is_object() && message.contains("id") ? message["id"] : json(),
                                           kJsonRpcInvalidRequest,
                                           "Invalid Request: one JSON-RPC request or notification per POST"),
                          acceptable);
  }
  if (!message.contains("id")) return accepted();  // notifications (cancellation) need nothing here
  if (auto error = checkStatelessHeaders(request, message)) return statelessReply(*error, acceptable);
  if (message["method"] == "subscriptions/listen") {
    return listenReply(context, protocol.caller.viewer(), message, acceptable);
  }
  const ToReply toReply = [acceptable](const std::optional<ojson>& answer) {
    return answer ? statelessReply(*answer, acceptable, false) : accepted();
  };
  if (isMcpWriteCall(message)) return answerLater(protocol, {}, message, McpEra::stateless, toReply);
  McpSession none;
  return toReply(handleMcpValue(none, protocol, message, McpEra::stateless));
}

Reply handlePost(McpHttpContext& context, const McpContext& protocol, const HttpRequest& request) {
  const Acceptable acceptable = readAccept(findHeader(request, "Accept"));
  if (!acceptable.json && !acceptable.eventStream) {
    return refusal(406, kTransportError, "Not Acceptable: accept application/json or text/event-stream");
  }
  if (request.body.size() > limits::kBody.bytes()) {
    return refusal(413, kTransportError,
                   "Payload Too Large: the body is larger than " + formatSize(limits::kBody.bytes()));
  }
  StrictJson parsed = parseStrictJson(request.body);
  if (!parsed.error.empty()) {
    return refusal(400, kJsonRpcParseError, "Parse error: the body is not valid JSON (" + parsed.error + ")");
  }
  const json message = std::move(parsed.value);
  const json& requestId = message.is_object() && message.contains("id") ? message["id"] : json();
  if (const std::string_view repeated = repeatedHeader(request); !repeated.empty()) {
    Reply reply = answerReply(mcpErrorResponse(requestId, kMcpHeaderMismatch,
                                               "Header mismatch: the " + std::string(repeated) +
                                                   " header is sent more than once"),
                              acceptable);
    reply.status = 400;
    return reply;
  }

  // The era: the stateless revision when the header names it or the body's _meta names any
  // revision; a header naming no revision spoken is answered with the ones that are.
  const std::string* versionHeader = findHeader(request, "MCP-Protocol-Version");
  const std::string headerVersion = versionHeader == nullptr ? std::string() : std::string(trimBlanks(*versionHeader));
  if (headerVersion == kMcpStatelessVersion || isStatelessMcpRequest(message)) {
    return handleStatelessPost(context, protocol, request, message, acceptable);
  }
  if (versionHeader != nullptr && !isMcpProtocolVersion(headerVersion)) {
    Reply reply = answerReply(mcpUnsupportedVersionResponse(requestId, "Unsupported protocol version", headerVersion),
                              acceptable);
    reply.status = 400;
    return reply;
  }

  if (isMcpInitializeRequest(message)) {
    McpSession session;
    auto answer = handleMcpValue(session, protocol, message);
    if (!answer) return accepted();  // not reached: initialize requests are always answered
    Reply reply = answerReply(*answer, acceptable);
    if (answer->contains("result")) {
      const McpSessionTable::Opened opened = context.sessions.open(protocol.caller.author(), session);
      if (!opened.error.empty()) return sessionsUnavailable(opened.error);
      if (opened.id.empty()) return refusal(500, kJsonRpcInternalError, "Internal error: no randomness for a session id");
      reply.headers.emplace_back("Mcp-Session-Id", opened.id);
    }
    return reply;
  }

  const std::string* sessionId = findHeader(request, "Mcp-Session-Id");
  if (sessionId == nullptr) {
    return refusal(400, kTransportError, "Bad Request: Mcp-Session-Id header is required; send initialize first");
  }
  McpSessionTable::Found found = context.sessions.use(*sessionId, protocol.caller.author());
  if (!found.error.empty()) return sessionsUnavailable(found.error);
  if (!found.session) return refusal(404, kTransportError, "Session not found; initialize again");
  McpSession session = std::move(*found.session);
  const ToReply toReply = [acceptable](const std::optional<ojson>& answer) {
    return answer ? answerReply(*answer, acceptable) : accepted();
  };
  // A tool call changes nothing of its session.
  if (isMcpWriteCall(message)) {
    return answerLater(protocol, std::move(session), message, McpEra::byMessage, toReply);
  }
  const bool wasInitialized = session.initialized;
  const std::vector<McpWatchedResource> subscribed = session.subscriptions;
  // The session is worked on as a copy; what a message changed of it is kept in the store
  // before the answer goes out, so that the client's next request finds it on any process.
  auto answer = handleMcpValue(session, protocol, message);
  if (session.initialized != wasInitialized || session.subscriptions != subscribed) {
    if (StoreError error = context.sessions.save(*sessionId, session); !error.empty()) return sessionsUnavailable(error);
  }
  return toReply(answer);
}

Reply handleDelete(McpHttpContext& context, const HttpRequest& request, const std::string& member) {
  const std::string* sessionId = findHeader(request, "Mcp-Session-Id");
  if (sessionId == nullptr) return refusal(400, kTransportError, "Bad Request: Mcp-Session-Id header is required");
  const McpSessionTable::Ended ended = context.sessions.remove(*sessionId, member);
  if (!ended.error.empty()) return sessionsUnavailable(ended.error);
  if (!ended.ended) return refusal(404, kTransportError, "Session not found");
  Reply reply{200, "", {}};
  reply.contentType.clear();
  return reply;
}

}  // namespace

Reply handleMcpHttp(McpHttpContext& context, const Caller& caller, const HttpRequest& request) {
  McpContext protocol = context.protocol;
  protocol.caller = caller;
  protocol.changeNotifications = protocol.store != nullptr;  // offered over HTTP
  // A 2025 session's stream; a GET without one is no request of any revision spoken.
  if (request.method == "GET" && findHeader(request, "Mcp-Session-Id") != nullptr &&
      context.protocol.store != nullptr) {
    return sessionStream(context, caller.viewer(), request, caller.author());
  }
  if (request.method == "GET") return methodNotAllowed("Method Not Allowed: a stream belongs to a session (Mcp-Session-Id)");
  if (request.method == "DELETE") return handleDelete(context, request, caller.author());
  return handlePost(context, protocol, request);
}

const RouteFamily& mcpFamily() {
  static const RouteFamily family{"mcp", refuseMcp, transportRefusal, nullptr};
  return family;
}

void addMcpRoutes(RouteTable& table, McpHttpContext& context) {
  context.sessions.attach(context.protocol.store);
  const auto handler = [&context](const RequestContext& request, const HttpRequest& http) {
    return handleMcpHttp(context, request.caller, http);
  };
  Route post;
  post.name = "mcp.post";
  post.summary = "MCP messages (Streamable HTTP; both eras)";
  post.methods = {"POST"};
  post.path = std::string(kMcpPath);
  post.family = &mcpFamily();
  post.bodyTypes = {"application/json"};
  post.work = Work::decided;
  post.writes = mcpRequestWrites;
  post.handler = handler;
  table.add(std::move(post));
  Route stream = {};
  stream.name = "mcp.stream";
  stream.summary = "a 2025 session's stream of change notifications";
  stream.methods = {"GET"};
  stream.path = std::string(kMcpPath);
  stream.family = &mcpFamily();
  stream.handler = handler;
  table.add(stream);
  stream.name = "mcp.end";
  stream.summary = "ends a 2025 session";
  stream.methods = {"DELETE"};
  table.add(std::move(stream));
}

bool mcpRequestWrites(const HttpRequest& request) {
  // The headers of the stateless era say what the message is (and are checked against it).
  if (const std::string* method = findHeader(request, "Mcp-Method"); method != nullptr) {
    if (trimBlanks(*method) != "tools/call") return false;
    if (const std::string* name = findHeader(request, "Mcp-Name"); name != nullptr) {
      const std::optional<std::string> decoded = headerName(trimBlanks(*name));
      return !decoded || writesWith(*decoded);
    }
    return true;
  }
  // A large message is taken for a write rather than read on the I/O thread: a read taken for a
  // write only waits in the writes' line; a write is never taken for a read.
  constexpr std::size_t kReadBytes = 64 * 1024;
  if (request.body.size() > kReadBytes) return true;
  const json message = json::parse(request.body, nullptr, false);
  if (message.is_discarded()) return false;  // answered -32700 without touching the store
  if (message.is_array()) {
    for (const auto& one : message) {
      if (messageWrites(one)) return true;
    }
    return false;
  }
  return messageWrites(message);
}

}  // namespace service
