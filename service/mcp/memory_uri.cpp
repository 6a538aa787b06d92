// Making and reading memory:// URIs.
#include "service/mcp/memory_uri.h"

#include <charconv>

namespace service {

std::string memoryUri(std::int64_t id) { return std::string(kMemoryUriScheme) + std::to_string(id); }

std::optional<std::int64_t> parseMemoryUri(std::string_view uri) {
  if (!uri.starts_with(kMemoryUriScheme)) return std::nullopt;
  const std::string_view digits = uri.substr(kMemoryUriScheme.size());
  // from_chars alone would take a sign; a leading zero would give one memory a second name.
  if (digits.empty() || digits.front() < '1' || digits.front() > '9') return std::nullopt;
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

}  // namespace service
