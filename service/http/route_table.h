// One table of every route the service serves: method × path → handler, with what the route
// needs before its handler runs (a credential, a body of certain media types, the Host and Origin
// checks) and which thread runs it. The front door (front_door.h) decides every request from it
// once; nothing downstream asks which route a request is again.
//
//   RouteTable table;
//   table.add({.name = "rest.list", .methods = {"GET"}, .path = "/api/memories", .family = &rest,
//              .handler = [](const RequestContext& context, const HttpRequest& request) { … }});
//   RouteMatch match = table.match("GET", "/api/memories");   // found, or why not
//
// A path is matched exactly; or, for a route whose path holds "/{id}/" (a memory's own folder,
// "/memories/{id}/revisions"), with any segment that is not empty in place of "{id}", the segment
// as the tail; or, for a route whose path ends in "/" (but "/" itself), as a prefix with a tail
// that is not empty and holds no "/" (a memory id). "GET" serves HEAD too. Adding a second route
// for a method and path already served is a programming error and throws.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service/core/caller.h"
#include "service/http/types.h"

namespace service {

/// What a route needs of the caller.
enum class Credential {
  none,     // anyone: the page's files, its sign-in
  bearer,   // "Authorization: Bearer KEY", the owner's key or a member's
  session,  // the page's session cookie; a change also its CSRF token, from the page's own origin
};

/// Which of the server's threads runs a route's handler.
enum class Work {
  read,     // the worker pool
  write,    // the pool of writes, so that writes held up by the disk never hold the threads reads need
  decided,  // Route::writes tells from the complete request
};

/// Why the front door refused a request before its handler ran.
enum class Refusal {
  notFound,              // 404: no route has this path
  methodNotAllowed,      // 405: the path is served, not with this method (RefusedRequest::allowed)
  hostRefused,           // 403: the Host header names a host this service does not serve
  originRefused,         // 403: the Origin header names another site
  missingCredential,     // 401: none was sent
  badCredential,         // 401: the key or session names nobody
  crossSiteChange,       // 403: a session's change that does not come from the page's own origin
  missingCsrf,           // 403: a session's change without its CSRF token (or a wrong one)
  unsupportedMediaType,  // 415: a body of a media type the route does not read
  unavailable,           // 503: the members could not be asked (the database cannot be reached)
  lookupFailed,          // 500: the members could not be asked for another reason
  tooManyFailures,       // 429: the peer's failed credentials wait for their answers; not checked
  insufficientScope,     // 403: a token that names a member lacks the scope the request needs (detail)
  notMember,             // 403: a token of a trusted provider names nobody who is a member
};

/// A refusal as the front door hands it to the route's protocol, which words it.
struct RefusedRequest {
  Refusal why = Refusal::notFound;
  int status = 404;
  std::string method;
  std::string path;
  std::string allowed;  // methodNotAllowed: the methods served, "GET, POST"
  std::string detail;   // unavailable: what failed; unsupportedMediaType: the type to send;
                        // insufficientScope: the scope needed
};

/// The HTTP status of each refusal.
int refusalStatus(Refusal why);

struct Route;

/// A request as the front door decided it, as its handler sees it.
struct RequestContext {
  const Route* route = nullptr;
  Caller caller;          // nobody only on a route of Credential::none
  std::string_view tail;  // the path after a prefix route's path, or a pattern's "{id}" (a memory id); else empty
};

using RouteHandler = std::function<Reply(const RequestContext& context, const HttpRequest& request)>;

/// What the routes of one protocol share: how they word a refusal, and what every one of their
/// answers carries (the page's security headers).
struct RouteFamily {
  std::string name;                                    // "rest", "mcp", "page"
  std::function<Reply(const RefusedRequest&)> refuse;  // required
  // The refusals of the HTTP layer below (413, 414, 431, 408, framing), with their sentence.
  std::function<Reply(int status, std::string_view message)> transport;  // required
  std::function<Reply(Reply)> finish = nullptr;  // unset: answers go out as given
};

struct Route {
  std::string name;                  // for tests and logs, e.g. "rest.remember"
  std::string summary;               // what it is, for --help: "store one memory (tolv_remember)"
  std::vector<std::string> methods;  // served; "GET" serves HEAD too
  std::string path;                  // exact, a pattern with "/{id}/", or a prefix when it ends in "/" (but "/")
  const RouteFamily* family = nullptr;
  Credential credential = Credential::bearer;
  bool checksHosts = true;  // Host and Origin must name this machine or an allowed host
  // Media types a body may have (e.g. "application/json"); empty: any. A request without a body
  // is not asked.
  std::vector<std::string> bodyTypes;
  Work work = Work::read;
  // A 401 its handler answers is a failed credential (a sign-in with a key): slowed as the
  // front door's own are.
  bool signsIn = false;
  std::function<bool(const HttpRequest&)> writes = nullptr;  // Work::decided; runs on the I/O thread
  // Set: true when the request, its caller known from the head alone, may be handled on the I/O
  // thread itself (it neither blocks nor takes long: what has to wait answers through
  // Reply::later). Runs on the I/O thread.
  std::function<bool(const HttpRequest&)> quick = nullptr;
  RouteHandler handler;
};

/// Where a method and path lead.
struct RouteMatch {
  const Route* route = nullptr;  // null: not found, or not with this method
  std::string_view tail;         // see RequestContext::tail
  // When `route` is null: the family of the path's routes (null when no route has the path)
  // and the methods they serve.
  const RouteFamily* family = nullptr;
  std::string allowed;
};

class RouteTable {
 public:
  /// Adds `route`; throws std::logic_error when one of its methods is served at its path already.
  void add(Route route);

  /// The route of `method` and `path` (the path without its query).
  RouteMatch match(std::string_view method, std::string_view path) const;

  /// Every route, in the order added.
  const std::deque<Route>& routes() const { return routes_; }

 private:
  std::deque<Route> routes_;  // stable addresses: a RequestContext points at its route
};

}  // namespace service
