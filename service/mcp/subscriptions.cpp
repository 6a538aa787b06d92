// The listen filter, its acknowledgement and the change notifications.
#include "service/mcp/subscriptions.h"

#include <algorithm>
#include <functional>

#include "service/mcp/jsonrpc.h"
#include "service/mcp/memory_uri.h"
#include "service/mcp/resources.h"
#include "service/mcp/revisions.h"

namespace service {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

std::optional<std::size_t> watchedDigest(Store& store, const std::string& uri, const Viewer& viewer) {
  const std::optional<std::int64_t> id = parseMemoryUri(uri);
  if (!id) return 0;
  const GetResult got = getMemory(store, *id, viewer);
  if (got.error.code == StoreCode::notFound) return 0;
  if (!got.error.empty()) return std::nullopt;
  return std::hash<std::string>{}(memoryResourceText(*got.memory));
}

std::vector<McpWatchedResource> watchFromNow(Store& store, const std::vector<std::string>& uris, const Viewer& viewer) {
  std::vector<McpWatchedResource> watched;
  watched.reserve(uris.size());
  for (const std::string& uri : uris) watched.push_back({uri, watchedDigest(store, uri, viewer)});
  return watched;
}

std::optional<ojson> readListenFilter(const json& message, McpListenFilter& filter) {
  const json& id = message["id"];
  const json& params = message["params"];
  if (!params.contains("notifications") || !params["notifications"].is_object()) {
    return mcpErrorResponse(id, kJsonRpcInvalidParams, "Invalid params: \"notifications\" must be an object");
  }
  const json& notifications = params["notifications"];
  if (notifications.contains("resourcesListChanged")) {
    const json& listChanged = notifications["resourcesListChanged"];
    filter.resourcesListChanged = listChanged.is_boolean() && listChanged.get<bool>();
  }
  if (!notifications.contains("resourceSubscriptions") || notifications["resourceSubscriptions"].is_null()) {
    return std::nullopt;
  }
  const json& uris = notifications["resourceSubscriptions"];
  if (!uris.is_array()) {
    return mcpErrorResponse(id, kJsonRpcInvalidParams, "Invalid params: \"resourceSubscriptions\" must be an array");
  }
  for (const json& uri : uris) {
    if (!uri.is_string()) {
      return mcpErrorResponse(id, kJsonRpcInvalidParams, "Invalid params: \"resourceSubscriptions\" holds strings");
    }
    const std::string& text = uri.get_ref<const std::string&>();
    if (!parseMemoryUri(text)) continue;  // only memories change; others are not honoured
    if (std::find(filter.resourceSubscriptions.begin(), filter.resourceSubscriptions.end(), text) !=
        filter.resourceSubscriptions.end()) {
      continue;
    }
    if (filter.resourceSubscriptions.size() >= kMaxMcpSubscriptions) {
      return mcpErrorResponse(id, kJsonRpcInvalidParams,
                              "Invalid params: one listen request watches at most " +
                                  std::to_string(kMaxMcpSubscriptions) + " resources");
    }
    filter.resourceSubscriptions.push_back(text);
  }
  return std::nullopt;
}

ojson mcpListenAcknowledged(const json& id, const McpListenFilter& filter) {
  ojson notifications = ojson::object();
  if (filter.resourcesListChanged) notifications["resourcesListChanged"] = true;
  if (!filter.resourceSubscriptions.empty()) notifications["resourceSubscriptions"] = filter.resourceSubscriptions;
  return ojson{{"jsonrpc", "2.0"},
               {"method", "notifications/subscriptions/acknowledged"},
               {"params", ojson{{"_meta", ojson{{kMetaSubscriptionId, ojson(id)}}}, {"notifications", notifications}}}};
}

ojson mcpChangeNotification(std::string_view method, const std::string& uri, const json& subscriptionId) {
  ojson params = ojson::object();
  if (!subscriptionId.is_null()) params["_meta"] = ojson{{kMetaSubscriptionId, ojson(subscriptionId)}};
  if (!uri.empty()) params["uri"] = uri;
  return ojson{{"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", std::move(params)}};
}

}  // namespace service
