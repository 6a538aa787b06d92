// Stored memories as MCP resources, so a client can browse them: each memory is
// "memory://ID" (text/plain), resources/list pages through them newest first with a keyset
// cursor (the id the next page starts below, so a memory stored or forgotten between two pages
// neither repeats nor hides another) and the template "memory://{id}" names any of them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "service/core/limits.h"
#include "service/mcp/jsonrpc.h"
#include "service/store/store.h"

namespace service {

/// Memories per resources/list page.
inline constexpr int kResourcePageSize = limits::kResourcePage.number();

/// The error code of a resource that does not exist: -32002 up to 2025-11-25, Invalid params
/// (-32602) from 2026-07-28 on.
inline constexpr int kLegacyResourceNotFound = -32002;

/// resources/list with its params (an object; "cursor" optional).
McpMethodAnswer listMcpResources(Store& store, const nlohmann::json& params, const Viewer& viewer);

/// resources/templates/list.
McpMethodAnswer listMcpResourceTemplates();

/// resources/read with its params ("uri" required); a missing memory is answered with
/// `notFoundCode`.
McpMethodAnswer readMcpResource(Store& store, const nlohmann::json& params, int notFoundCode, const Viewer& viewer);

/// A project, tag or server as the texts a model reads show it: on one line, each control
/// character written as \uXXXX (they are refused on the way in; this covers rows written before
/// or by another program).
std::string fieldText(std::string_view value);

/// The text of a memory as resources/read gives it: a few "name: value" lines, a blank
/// line, then the content.
std::string memoryResourceText(const StoredMemory& row);

}  // namespace service
