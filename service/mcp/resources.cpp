// resources/list, resources/templates/list and resources/read over the store.
#include "service/mcp/resources.h"
#include "service/core/text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>

#include "service/core/remember_request.h"

#include "service/mcp/jsonrpc.h"
#include "service/mcp/memory_uri.h"
#include "service/mcp/store_failure.h"

namespace service {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// A whole decimal number, all of `text`, from 0 to `max`; -1 otherwise.
std::int64_t decimal(std::string_view text, std::int64_t max) {
  std::int64_t value = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0 || value > max) return -1;
  return value;
}

// The first line of the content, cut to a length a listing can show.
std::string headline(const std::string& content) {
  constexpr std::size_t kMaxHeadline = 100;
  std::string_view line(content);
  line = line.substr(0, line.find('\n'));
  const std::string_view cut = cutUtf8(line, kMaxHeadline);
  return std::string(cut) + (cut.size() < line.size() ? "\u2026" : "");
}

}  // namespace

McpMethodAnswer listMcpResources(Store& store, const json& params, const Viewer& viewer) {
  ListFilter filter;
  filter.viewer = viewer;
  if (const auto cursor = params.find("cursor"); cursor != params.end() && !cursor->is_null()) {
    const std::int64_t value = cursor->is_string() ? decimal(cursor->get<std::string>(), INT64_MAX) : -1;
    if (value < 1) return mcpMethodFailure(kJsonRpcInvalidParams, "Invalid params: unknown cursor");
    filter.beforeId = value;
  }
  filter.limit = kResourcePageSize + 1;  // one more tells whether a next page exists
  filter.contentBytesEach = 400;         // enough for a headline; the whole content is read by its URI
  ListResult listed = listMemories(store, filter);
  if (!listed.error.empty()) return mcpStoreMethodFailure(listed.error);
  const bool more = static_cast<int>(listed.memories.size()) > kResourcePageSize;
  if (more) listed.memories.resize(static_cast<std::size_t>(kResourcePageSize));

  ojson resources = ojson::array();
  for (const StoredMemory& row : listed.memories) {
    std::string name = "memory " + std::to_string(row.id) + " (" + row.memory.type;
    if (row.memory.project) name += ", " + fieldText(*row.memory.project);
    name += ")";
    resources.push_back(ojson{{"uri", memoryUri(row.id)},
                              {"name", std::move(name)},
                              {"description", headline(row.memory.content)},
                              {"mimeType", "text/plain"}});
  }
  McpMethodAnswer answer;
  answer.result["resources"] = std::move(resources);
  if (more) answer.result["nextCursor"] = std::to_string(listed.memories.back().id);
  return answer;
}

McpMethodAnswer listMcpResourceTemplates() {
  McpMethodAnswer answer;
  answer.result["resourceTemplates"] =
      ojson::array({ojson{{"uriTemplate", kMemoryUriTemplate},
                          {"name", "memory"},
                          {"description", "One stored memory by its id, as tolv_recall and tolv_remember name it."},
                          {"mimeType", "text/plain"}}});
  return answer;
}

std::string fieldText(std::string_view value) {
  if (!hasControlCharacter(value)) return std::string(value);
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    unsigned code = 0;
    std::size_t length = 0;
    if (byte < 0x20 || byte == 0x7f) {
      code = byte;
      length = 1;
    } else if (byte == 0xc2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) <= 0x9f) {
      code = static_cast<unsigned char>(value[i + 1]);
      length = 2;
    } else if (byte == 0xe2 && value.substr(i, 3) == "\u2028") {
      code = 0x2028;
      length = 3;
    } else if (byte == 0xe2 && value.substr(i, 3) == "\u2029") {
      code = 0x2029;
      length = 3;
    }
    if (length == 0) {
      text += value[i];
      continue;
    }
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", code);
    text += escaped;
    i += length - 1;
  }
  return text;
}

McpMethodAnswer readMcpResource(Store& store, const json& params, int notFoundCode, const Viewer& viewer) {
  const auto uriMember = params.find("uri");
  if (uriMember == params.end() || !uriMember->is_string()) {
    return mcpMethodFailure(kJsonRpcInvalidParams, "Invalid params: \"uri\" must be a string");
  }
  const std::string uri = uriMember->get<std::string>();
  const std::optional<std::int64_t> id = parseMemoryUri(uri);
  if (!id) return mcpMethodFailure(notFoundCode, "Resource not found", ojson{{"uri", uri}});
  const GetResult got = getMemory(store, *id, viewer);
  if (got.error.code == StoreCode::notFound) {
    return mcpMethodFailure(notFoundCode, "Resource not found", ojson{{"uri", uri}});
  }
  if (!got.error.empty()) return mcpStoreMethodFailure(got.error);
  McpMethodAnswer answer;
  answer.result["contents"] =
      ojson::array({ojson{{"uri", uri}, {"mimeType", "text/plain"}, {"text", memoryResourceText(*got.memory)}}});
  return answer;
}

std::string memoryResourceText(const StoredMemory& row) {
  std::string tags;
  for (const auto& tag : row.memory.tags) tags += (tags.empty() ? "" : ", ") + fieldText(tag);
  std::string text = "id: " + std::to_string(row.id) + "\ntype: " + row.memory.type + "\n";
  if (row.memory.project) text += "project: " + fieldText(*row.memory.project) + "\n";
  text += "tags: " + tags + "\nconfidence: " + ojson(row.memory.confidence).dump() + "\nstored: " + row.storedAt +
          "\nserver: " + fieldText(row.memory.server) + "\n\n" + row.memory.content;
  return text;
}

}  // namespace service
