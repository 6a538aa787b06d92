// What a client asks to be told of, and the messages that tell it: the filter of a
// subscriptions/listen request (2026-07-28) and its acknowledgement, a watched resource as it
// was when its subscription was acknowledged, and the change notifications both eras are sent.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/core/limits.h"
#include "service/store/store.h"

namespace service {

/// Resources one session or one subscriptions/listen request may watch.
inline constexpr std::size_t kMaxMcpSubscriptions = limits::kMcpSubscriptions.bytes();

/// The filter of a subscriptions/listen request (its params.notifications), as honoured.
struct McpListenFilter {
  bool resourcesListChanged = false;
  std::vector<std::string> resourceSubscriptions;  // memory:// URIs, at most kMaxMcpSubscriptions
};

/// One resource a subscription watches, and what it was when the subscription was acknowledged:
/// a change is what differs from that, however soon after it came.
struct McpWatchedResource {
  std::string uri;
  // A digest of the memory's text (0: no such memory); nothing when the store could not be
  // read then (the first look takes it without telling a change).
  std::optional<std::size_t> digest;
  bool operator==(const McpWatchedResource&) const = default;
};

/// A digest of the text of the memory `uri` names, as resources/read gives it to `viewer` (0: no
/// such memory, one the viewer may not see, or a URI that names none); nothing when the store
/// cannot be read now. So another member's private memory never changes what a subscriber is told.
std::optional<std::size_t> watchedDigest(Store& store, const std::string& uri, const Viewer& viewer = {});

/// `uris` as watched from now on by `viewer`: each with its digest read now, before the
/// subscription is acknowledged.
std::vector<McpWatchedResource> watchFromNow(Store& store, const std::vector<std::string>& uris,
                                              const Viewer& viewer = {});

/// Reads the filter of a subscriptions/listen request that checkStatelessMeta accepted; an error
/// answer when it is malformed.
std::optional<nlohmann::ordered_json> readListenFilter(const nlohmann::json& message, McpListenFilter& filter);

/// notifications/subscriptions/acknowledged for the listen request `id` with `filter`.
nlohmann::ordered_json mcpListenAcknowledged(const nlohmann::json& id, const McpListenFilter& filter);

/// A change notification ("notifications/resources/list_changed", or
/// "notifications/resources/updated" with `uri`), tagged with the listen request's id when
/// `subscriptionId` is not null (the stateless era).
nlohmann::ordered_json mcpChangeNotification(std::string_view method, const std::string& uri,
                                             const nlohmann::json& subscriptionId);

}  // namespace service
