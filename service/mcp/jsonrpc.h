// JSON-RPC 2.0 as MCP speaks it: the error codes, the shapes of a result and of an error, and the
// text a message is sent as. Every file of mcp/ builds its messages from these.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace service {

/// JSON-RPC error codes.
inline constexpr int kJsonRpcParseError = -32700;
inline constexpr int kJsonRpcInvalidRequest = -32600;
inline constexpr int kJsonRpcMethodNotFound = -32601;
inline constexpr int kJsonRpcInvalidParams = -32602;
inline constexpr int kJsonRpcInternalError = -32603;
/// The errors of the current revision.
inline constexpr int kMcpHeaderMismatch = -32020;
inline constexpr int kMcpMissingClientCapability = -32021;
inline constexpr int kMcpUnsupportedVersion = -32022;

/// A JSON-RPC result response.
nlohmann::ordered_json mcpResultResponse(const nlohmann::json& id, nlohmann::ordered_json result);

/// A JSON-RPC error response; `id` null when the request's id could not be read.
nlohmann::ordered_json mcpErrorResponse(const nlohmann::json& id, int code, std::string_view message);

/// The answer of one method: a result, or a JSON-RPC error when `code` is not 0.
struct McpMethodAnswer {
  nlohmann::ordered_json result;
  int code = 0;
  std::string message;
  nlohmann::ordered_json data;  // null: none
};

/// The answer of a method that failed with JSON-RPC error `code`.
inline McpMethodAnswer mcpMethodFailure(int code, std::string message, nlohmann::ordered_json data = nullptr) {
  McpMethodAnswer answer;
  answer.code = code;
  answer.message = std::move(message);
  answer.data = std::move(data);
  return answer;
}

/// The response to request `id` that `answer` makes: its result, or its error with its data.
nlohmann::ordered_json mcpAnswerResponse(const nlohmann::json& id, McpMethodAnswer answer);

/// `value` as compact JSON text; invalid UTF-8 in strings is replaced, never fatal.
std::string dumpMcp(const nlohmann::ordered_json& value);

}  // namespace service
