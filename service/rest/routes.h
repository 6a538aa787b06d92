// Which handler answers a request: a pure dispatcher from a request value to a reply, with JSON
// answers for unknown paths and wrong methods.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "service/http/types.h"
#include "service/rest/handlers.h"

namespace service {

/// What the router needs. `service` must outlive every call.
struct RouteContext {
  const ServiceContext* service = nullptr;
  std::string basePath;  // "" or "/…" without a trailing "/"
  // The MCP endpoint, served at /mcp for every method; unset: /mcp is not served (404).
  std::function<Reply(const HttpRequest&)> mcp;
  // The browser page, served at / and under /page/; unset: not served (404).
  std::function<Reply(const HttpRequest&)> page;
  // Set: a remember (POST {base}/tools/call) answers through Reply::later, so that no thread
  // waits for its commit (handleToolsCallLater).
  bool writesAnswerLater = false;
};

/// The answer to `request`: POST {base}/tools/call stores a memory, GET (or HEAD)
/// {base}/memories lists them, the paths of memory_handlers.h read and tend them, /mcp goes to
/// `context.mcp`, / and /page/… to `context.page`; other methods on those paths get
/// 405 with Allow, every other path 404, all in JSON.
Reply routeRequest(const RouteContext& context, const HttpRequest& request);

/// The answer to a request (other than /mcp) whose body has not been read yet: nothing when it
/// carries the key (or none is asked for); else 401 (405 for a wrong method on the two
/// endpoints), so that no body is read for a caller without the key. Cheap: the HTTP server runs
/// it on its I/O thread (HttpServerSettings::headCheck).
std::optional<Reply> checkRouteHead(const RouteContext& context, const HttpRequest& head);

/// Whether `request` changes stored data (and so runs on the server's pool for writes).
bool isStoringRequest(const RouteContext& context, const HttpRequest& request);

/// Whether `request` is one whose handling neither blocks nor takes long, so that the HTTP
/// server may run it on its I/O thread (HttpServerSettings::runsOnIoThread): a remember of a
/// small memory with the owner's key (or none asked for) while remembers answer later and the
/// store queues its writes. A member's key is looked up in the store, which may wait.
bool isQuickRequest(const RouteContext& context, const HttpRequest& request);

/// The routes of `context` under `basePath` (without MCP) as one handler; `context` must
/// outlive it.
std::function<Reply(const HttpRequest&)> routesHandler(const ServiceContext& context, const std::string& basePath);

/// Refusals of the HTTP layer in the REST error form, {"success":false,"error":"…"}.
Reply restRefusal(int status, std::string_view message, std::string_view path);

}  // namespace service
