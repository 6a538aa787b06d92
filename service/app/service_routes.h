// The whole service behind one front door: the route table of the REST exchange (under the base
// path), MCP at /mcp and the page, and who each credential names (the owner's key, a member's
// key asked of the store, a page session asked again on every request, and with OAuth an access
// token of a trusted identity provider, verified on a worker and its member asked of the store).
//
// With OAuth, the service is a resource server (RFC 9728): its metadata at
// /.well-known/oauth-protected-resource (and the same with the resource's path after it, as MCP
// clients ask first, e.g. /.well-known/oauth-protected-resource/mcp) names the providers, the
// resource and the scopes; every 401 of a bearer route says where it is
// (WWW-Authenticate: Bearer resource_metadata="…"), and a token without the scope a request needs
// is 403 insufficient_scope. A request needs memories:write when it runs on the pool of writes
// (FrontDoor::writes: the route's Work, for MCP the tool table's readOnly flag), else
// memories:read: one decision for both.
//
//   ServiceRoutes routes({&store, key, requireKey, "/api/v1/mcp", {listenHost, allowedHosts}, 2000});
//   routes.door().configure(settings);
//   startHttpServer(settings, [&routes](const HttpRequest& r) { return routes.door().handle(r); }, log);
#pragma once

#include <functional>
#include <string>

#include "service/app/operations.h"
#include "service/http/front_door.h"
#include "service/http/request_metrics.h"
#include "service/http/host_check.h"
#include "service/http/route_table.h"
#include "service/mcp/http_binding.h"
#include "service/oauth/verifier.h"
#include "service/page/page.h"
#include "service/rest/handlers.h"
#include "service/store/store.h"

namespace service {

struct ServiceRoutesSettings {
  Store* store = nullptr;
  std::string key;          // the owner's key
  bool requireKey = true;   // false: --no-key, every caller is the owner (loopback only)
  std::string basePath;     // of the REST routes: "" or "/…" without a trailing "/"
  AllowedHosts hosts;       // what Host and Origin may name
  int recallChars = 2000;   // content bytes of each MCP recall result
  bool quickRemember = true;  // a small remember with the owner's key is queued from the I/O thread
  std::function<void(const std::string& line)> log = nullptr;  // the front door's lines (failed credentials)
  // Access tokens of identity providers beside the keys (null: keys only); must outlive this.
  oauth::TokenVerifier* verifier = nullptr;
  bool addMembers = false;  // an identity that names no member becomes one when first seen
  PageOidc pageOidc = {};   // the page's sign-in with the provider (page/oidc.h); unset: keys only
  // Every owner's key (the key file's lines, two during a rotation); empty: `key` alone.
  std::vector<std::string> keys = {};
  // The scope of what the importer's exchange and an import store when they name none (--import-scope).
  ScopeRequest importScope = ScopeRequest::shared;
};

class ServiceRoutes {
 public:
  explicit ServiceRoutes(ServiceRoutesSettings settings);
  ServiceRoutes(const ServiceRoutes&) = delete;
  ServiceRoutes& operator=(const ServiceRoutes&) = delete;

  const FrontDoor& door() const { return door_; }
  const RouteTable& table() const { return table_; }
  PageContext& page() { return page_; }
  /// What /metrics counts of the requests (the door's, and the server's once configured).
  RequestMetrics& metrics() { return metrics_; }
  /// What /metrics reads besides: set `connections` before the server serves.
  OperationsContext& operations() { return operations_; }
  /// The owner's keys now, and replacing them (the key file read again): the page sessions
  /// signed in with a key no longer among them end. Says what changed, never a key.
  const OwnerKeys& ownerKeys() const { return page_.keys; }
  std::string replaceOwnerKeys(std::vector<std::string> keys);

  /// Stops what asks the store in the background; before the store is closed.
  void stop() {
    if (operations_.probe) operations_.probe->stop();
  }

 private:
  FrontDoorSettings doorSettings();
  std::optional<CallerLookup> callerFromHead(const HttpRequest& head, Credential credential);
  CallerLookup lookUpCaller(const HttpRequest& request, Credential credential);
  CallerLookup lookUpTokenCaller(const HttpRequest& request, std::string_view token);
  std::string challenge(const RefusedRequest& refused) const;
  void addResourceMetadataRoutes();

  ServiceRoutesSettings settings_;
  RequestMetrics metrics_;
  OperationsContext operations_;
  ServiceContext rest_;
  McpHttpContext mcp_;
  PageContext page_;
  RouteTable table_;
  FrontDoor door_;
};

}  // namespace service
