// The URIs that name memories as MCP resources, made and read here only: "memory://ID", ID the
// memory's id in decimal, from 1, without a sign or leading zeros, and nothing after it. A text
// is a memory's URI only when memoryUri would have made it, so that one memory has one URI.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace service {

/// The scheme every memory's URI starts with.
inline constexpr std::string_view kMemoryUriScheme = "memory://";

/// The URI template resources/templates/list names and completion completes the id of.
inline constexpr std::string_view kMemoryUriTemplate = "memory://{id}";

/// The URI of memory `id` (1 or more).
std::string memoryUri(std::int64_t id);

/// The id `uri` names; nothing for any text memoryUri does not make.
std::optional<std::int64_t> parseMemoryUri(std::string_view uri);

}  // namespace service
