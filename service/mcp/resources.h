// Stored memories as MCP resources, so a client can browse them: each memory is
// "memory://ID" (text/plain), resources/list pages through the newest ones and the template
// "memory://{id}" names any of them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "service/core/limits.h"
#include "service/store/store.h"

namespace service {

/// Memories per resources/list page, and how many of the newest ones the listing reaches.
inline constexpr int kResourcePageSize = limits::kResourcePage.number();
inline constexpr int kMaxListedResources = limits::kListedResources.number();

/// The answer of one resources method: a result, or a JSON-RPC error when `code` is not 0.
struct McpMethodAnswer {
  nlohmann::ordered_json result;
  int code = 0;
  std::string message;
  nlohmann::ordered_json data;  // null: none
};

/// resources/list with its params (an object; "cursor" optional).
McpMethodAnswer listMcpResources(Store& store, const nlohmann::json& params);

/// resources/templates/list.
McpMethodAnswer listMcpResourceTemplates();

/// resources/read with its params ("uri" required).
McpMethodAnswer readMcpResource(Store& store, const nlohmann::json& params);

/// The text of a memory as resources/read gives it: a few "name: value" lines, a blank
/// line, then the content.
std::string memoryResourceText(const StoredMemory& row);

}  // namespace service
