// Routing of requests onto the handlers.
#include "service/rest/routes.h"

#include "service/rest/memory_handlers.h"

namespace service {

namespace {

std::string_view authorizationOf(const HttpRequest& request) {
  const std::string* value = findHeader(request, "Authorization");
  return value != nullptr ? std::string_view(*value) : std::string_view();
}

}  // namespace

Reply routeRequest(const RouteContext& context, const HttpRequest& request) {
  const std::string& path = request.path;
  if (path == "/mcp" && context.mcp) return context.mcp(request);
  const std::string_view base = context.basePath;
  const bool underBase = path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/';
  // The page's paths, unless the REST base path claims them (--base-path /page).
  if (context.page && (path == "/" || (path.rfind("/page/", 0) == 0 && (base.empty() || !underBase)))) {
    return context.page(request);
  }
  if (path.size() > base.size() && path.compare(0, base.size(), base) == 0) {
    const std::string_view rest = std::string_view(path).substr(base.size());
    if (rest == "/tools/call") {
      if (request.method != "POST") return methodNotAllowedReply(request.method, "POST");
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

std::function<Reply(const HttpRequest&)> routesHandler(const ServiceContext& context, const std::string& basePath) {
  RouteContext routes{&context, basePath, {}, {}};
  return [routes = std::move(routes)](const HttpRequest& request) { return routeRequest(routes, request); };
}

Reply restRefusal(int status, std::string_view message, std::string_view) { return errorReply(status, message); }

}  // namespace service
