// The shapes of JSON-RPC responses.
#include "service/mcp/jsonrpc.h"

#include "service/core/text.h"

namespace service {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Builds response objects as ordered_json, so members keep their insertion order: "jsonrpc", "id",
// then "result" or "error". mcpAnswerResponse picks the shape by the answer's code, and dumpMcp
// turns any such object into text.
ojson mcpResultResponse(const json& id, ojson result) {
  return ojson{{"jsonrpc", "2.0"}, {"id", ojson(id)}, {"result", std::move(result)}};
}

ojson mcpErrorResponse(const json& id, int code, std::string_view message) {
  return ojson{{"jsonrpc", "2.0"},
               {"id", ojson(id)},
               {"error", ojson{{"code", code}, {"message", std::string(message)}}}};
}

ojson mcpAnswerResponse(const json& id, McpMethodAnswer answer) {
  if (answer.code == 0) return mcpResultResponse(id, std::move(answer.result));
  ojson response = mcpErrorResponse(id, answer.code, answer.message);
  // Null data leaves the member out altogether instead of sending "data": null.
  if (!answer.data.is_null()) response["error"]["data"] = std::move(answer.data);
  return response;
}

std::string dumpMcp(const ojson& value) { return dumpJson(value); }

}  // namespace service
