// Routing of requests onto the handlers.
#include "service/rest/routes.h"

#include "service/core/key.h"
#include "service/rest/memory_handlers.h"

namespace service {

namespace {

std::string_view authorizationOf(const HttpRequest& request) {
  const std::string* value = findHeader(request, "Authorization");
  return value != nullptr ? std::string_view(*value) : std::string_view();
}

// The page's paths, unless the REST base path claims them (--base-path /page).
bool isPagePath(const RouteContext& context, const std::string& path) {
  if (!context.page) return false;
  const std::string_view base = context.basePath;
  const bool underBase = path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
                         path[base.size()] == '/';
  return path == "/" || (path.rfind("/page/", 0) == 0 && (base.empty() || !underBase));
}

}  // namespace

Reply routeRequest(const RouteContext& context, const HttpRequest& request) {
  const std::string& path = request.path;
  if (path == "/mcp" && context.mcp) return context.mcp(request);
  const std::string_view base = context.basePath;
  if (isPagePath(context, path)) return context.page(request);
  if (path.size() > base.size() && path.compare(0, base.size(), base) == 0) {
    const std::string_view rest = std::string_view(path).substr(base.size());
    if (rest == "/tools/call") {
      if (request.method != "POST") return methodNotAllowedReply(request.method, "POST");
      if (context.writesAnswerLater)
        return handleToolsCallLater(*context.service, authorizationOf(request), request.body);
      return handleToolsCall(*context.service, authorizationOf(request), request.body);
    }
    if (rest == "/memories") {
      if (request.method != "GET" && request.method != "HEAD") return methodNotAllowedReply(request.method, "GET");
      return handleListMemories(*context.service, authorizationOf(request), request.query);
    }
    if (auto answer = routeMemoryRequest(*context.service, rest, request)) return *answer;
  }
  return notFoundReply(request.method, path);
}

std::optional<Reply> checkRouteHead(const RouteContext& context, const HttpRequest& head) {
  if (!context.service->requireKey || bearerMatches(authorizationOf(head), context.service->key)) return std::nullopt;
  // A member's key is checked against the store by the handler, off the I/O thread.
  if (mayBeMemberKey(authorizationOf(head))) return std::nullopt;
  // The page signs its users in with a session of its own and checks it itself.
  if (isPagePath(context, head.path)) return std::nullopt;
  const std::string_view base = context.basePath;
  const std::string& path = head.path;
  const std::string_view rest = path.size() > base.size() && path.compare(0, base.size(), base) == 0
                                    ? std::string_view(path).substr(base.size())
                                    : std::string_view();
  // The two endpoints answer without the key as ever (401, or 405 for another method), and
  // without reading the body; so does any other request that brings one: a body is read only
  // for a caller with the key. No handler but these cheap ones runs here.
  if (rest == "/tools/call" || rest == "/memories") return routeRequest(context, head);
  return handleToolsCall(*context.service, authorizationOf(head), {});
}

bool isStoringRequest(const RouteContext& context, const HttpRequest& request) {
  const bool changing = request.method == "POST" || request.method == "PATCH" || request.method == "DELETE";
  if (!changing) return false;
  // The page's changes and the REST calls on one memory or an import store too.
  if (isPagePath(context, request.path)) return request.path.rfind("/page/api/", 0) == 0;
  if (request.method != "POST" && request.path != "/mcp") {
    const std::string_view base = context.basePath;
    return request.path.size() > base.size() && request.path.compare(0, base.size(), base) == 0;
  }
  if (request.path == "/mcp") {
    // A message of MCP stores only through a tool call naming a tool other than tolv_recall or
    // tolv_list; a name can be written with \u escapes, so a message holding one counts as
    // storing too. A read taken for a write only waits in the writes' line; a write is never
    // taken for a read.
    const std::string_view body = request.body;
    if (body.find("\\u") != std::string_view::npos) return true;
    for (std::size_t at = body.find("tolv_"); at != std::string_view::npos; at = body.find("tolv_", at + 1)) {
      if (body.compare(at, 11, "tolv_recall") != 0 && body.compare(at, 9, "tolv_list") != 0) return true;
    }
    return false;
  }
  const std::string_view base = context.basePath;
  const std::string& path = request.path;
  if (path.size() <= base.size() || path.compare(0, base.size(), base) != 0) return false;
  const std::string_view rest = std::string_view(path).substr(base.size());
  return rest == "/tools/call" || rest == "/import";
}

bool isQuickRequest(const RouteContext& context, const HttpRequest& request) {
  // Parsing a body of this size takes tens of microseconds; larger ones go to a worker.
  constexpr std::size_t kQuickBodyBytes = 64 * 1024;
  const ServiceContext& service = *context.service;
  if (!context.writesAnswerLater || request.method != "POST" || request.body.size() > kQuickBodyBytes) return false;
  if (service.store == nullptr || !storeQueuesWrites(*service.store)) return false;
  if (service.requireKey && !bearerMatches(authorizationOf(request), service.key)) return false;
  const std::string_view base = context.basePath;
  const std::string& path = request.path;
  return path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
         std::string_view(path).substr(base.size()) == "/tools/call" && !isPagePath(context, path);
}

std::function<Reply(const HttpRequest&)> routesHandler(const ServiceContext& context, const std::string& basePath) {
  RouteContext routes{&context, basePath, {}, {}};
  return [routes = std::move(routes)](const HttpRequest& request) { return routeRequest(routes, request); };
}

Reply restRefusal(int status, std::string_view message, std::string_view) { return errorReply(status, message); }

}  // namespace service
