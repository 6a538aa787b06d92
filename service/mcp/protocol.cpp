// The MCP lifecycle and method dispatch over JSON-RPC 2.0.
#include "service/mcp/protocol.h"

#include <exception>

#include "service/core/text.h"
#include "service/mcp/resources.h"
#include "service/mcp/tools.h"

#ifndef TOLV_SERVICE_VERSION
#define TOLV_SERVICE_VERSION "0.0.0"
#endif

namespace service {

const char* const kMcpServerVersion = TOLV_SERVICE_VERSION;

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr std::size_t kMaxClientInfoBytes = 200;

constexpr const char* kInstructions =
    "This server keeps the user's long-term memories about their projects: architecture, conventions, "
    "decisions, bugs and their fixes, plans, research and observations. Call tolv_recall with a few plain "
    "words (and the project, when known) before starting work on a task or when a question may have been "
    "answered before; call tolv_remember when something durable is settled or learned, not for passing "
    "remarks; call tolv_forget with a memory's id when it turns out wrong or outdated.";

constexpr std::array<std::string_view, 8> kLogLevels = {"debug",    "info",  "notice", "warning",
                                                        "error",    "critical", "alert", "emergency"};

// An id a request may carry: a string or an integer (MCP forbids null).
bool isValidId(const json& id) { return id.is_string() || id.is_number_integer(); }

ojson resultResponse(const json& id, ojson result) {
  return ojson{{"jsonrpc", "2.0"}, {"id", ojson(id)}, {"result", std::move(result)}};
}

std::string clipped(const json& value) {
  if (!value.is_string()) return {};
  const std::string& text = value.get_ref<const std::string&>();
  return std::string(cutUtf8(text, kMaxClientInfoBytes));
}

ojson capabilities() {
  return ojson{{"logging", ojson::object()},
               {"resources", ojson{{"subscribe", false}, {"listChanged", false}}},
               {"tools", ojson{{"listChanged", false}}}};
}

ojson answerInitialize(McpSession& session, const McpContext& context, const json& id, const json& params,
                       bool inBatch) {
  if (inBatch) return mcpErrorResponse(id, kJsonRpcInvalidRequest, "Invalid Request: initialize must not be batched");
  if (!session.protocolVersion.empty()) {
    return mcpErrorResponse(id, kJsonRpcInvalidRequest, "Invalid Request: the session is initialized already");
  }
  const auto asked = params.find("protocolVersion");
  if (asked == params.end() || !asked->is_string()) {
    return mcpErrorResponse(id, kJsonRpcInvalidParams, "Invalid params: \"protocolVersion\" must be a string");
  }
  const std::string& version = asked->get_ref<const std::string&>();
  session.protocolVersion = isMcpProtocolVersion(version) ? version : std::string(kMcpLatestVersion);
  if (const auto info = params.find("clientInfo"); info != params.end() && info->is_object()) {
    if (const auto name = info->find("name"); name != info->end()) session.clientName = clipped(*name);
    if (const auto ver = info->find("version"); ver != info->end()) session.clientVersion = clipped(*ver);
  }
  ojson result;
  result["protocolVersion"] = session.protocolVersion;
  result["capabilities"] = capabilities();
  result["serverInfo"] = ojson{{"name", context.serverName}, {"version", context.serverVersion}};
  result["instructions"] = kInstructions;
  return resultResponse(id, std::move(result));
}

ojson answerToolsCall(const McpSession& session, const McpContext& context, const json& id, const json& params) {
  const auto name = params.find("name");
  if (name == params.end() || !name->is_string()) {
    return mcpErrorResponse(id, kJsonRpcInvalidParams, "Invalid params: \"name\" must be a string naming a tool");
  }
  static const json kNoArguments = json::object();
  const json* arguments = &kNoArguments;
  if (const auto given = params.find("arguments"); given != params.end() && !given->is_null()) {
    if (!given->is_object()) {
      return mcpErrorResponse(id, kJsonRpcInvalidParams, "Invalid params: \"arguments\" must be an object");
    }
    arguments = &*given;
  }
  const bool structured = session.protocolVersion != kMcpVersionWithoutStructuredTools;
  return resultResponse(id, callMcpTool(*context.store, context.recallChars, name->get_ref<const std::string&>(),
                                        *arguments, structured, context.author));
}

ojson fromAnswer(const json& id, McpMethodAnswer answer) {
  if (answer.code == 0) return resultResponse(id, std::move(answer.result));
  ojson response = mcpErrorResponse(id, answer.code, answer.message);
  if (!answer.data.is_null()) response["error"]["data"] = std::move(answer.data);
  return response;
}

ojson answerRequest(McpSession& session, const McpContext& context, const std::string& method, const json& id,
                    const json& params, bool inBatch) {
  if (method == "ping") return resultResponse(id, ojson::object());
  if (method == "initialize") return answerInitialize(session, context, id, params, inBatch);
  if (session.protocolVersion.empty()) {
    return mcpErrorResponse(id, kJsonRpcInvalidRequest, "Invalid Request: send initialize first");
  }
  if (method == "tools/list") return resultResponse(id, ojson{{"tools", mcpToolList(session.protocolVersion != kMcpVersionWithoutStructuredTools)}});
  if (method == "tools/call") return answerToolsCall(session, context, id, params);
  if (method == "resources/list") return fromAnswer(id, listMcpResources(*context.store, params));
  if (method == "resources/templates/list") return fromAnswer(id, listMcpResourceTemplates());
  if (method == "resources/read") return fromAnswer(id, readMcpResource(*context.store, params));
  if (method == "logging/setLevel") {
    const auto level = params.find("level");
    for (const auto known : kLogLevels) {
      if (level != params.end() && level->is_string() && level->get_ref<const std::string&>() == known) {
        return resultResponse(id, ojson::object());
      }
    }
    return mcpErrorResponse(id, kJsonRpcInvalidParams, "Invalid params: \"level\" must be a log level");
  }
  return mcpErrorResponse(id, kJsonRpcMethodNotFound, "Method not found: " + method);
}

std::optional<ojson> handleOne(McpSession& session, const McpContext& context, const json& message, bool inBatch) {
  static const json kNullId;
  if (!message.is_object()) return mcpErrorResponse(kNullId, kJsonRpcInvalidRequest, "Invalid Request: not an object");
  const auto idMember = message.find("id");
  const bool hasId = idMember != message.end();
  if (hasId && !isValidId(*idMember)) {
    return mcpErrorResponse(kNullId, kJsonRpcInvalidRequest, "Invalid Request: \"id\" must be a string or an integer");
  }
  const json& id = hasId ? *idMember : kNullId;
  const auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") {
    return mcpErrorResponse(id, kJsonRpcInvalidRequest, "Invalid Request: \"jsonrpc\" must be \"2.0\"");
  }
  const auto method = message.find("method");
  if (method == message.end()) {
    // A response to a request of ours: this server sends none, so it is taken and dropped.
    if (message.contains("result") || message.contains("error")) return std::nullopt;
    return mcpErrorResponse(id, kJsonRpcInvalidRequest, "Invalid Request: no \"method\"");
  }
  if (!method->is_string()) {
    return mcpErrorResponse(id, kJsonRpcInvalidRequest, "Invalid Request: \"method\" must be a string");
  }
  const std::string& name = method->get_ref<const std::string&>();
  if (!hasId) {
    if (name == "notifications/initialized" && !session.protocolVersion.empty()) session.initialized = true;
    return std::nullopt;  // notifications are never answered, known or not
  }
  static const json kNoParams = json::object();
  const json* params = &kNoParams;
  if (const auto given = message.find("params"); given != message.end() && !given->is_null()) {
    if (!given->is_object()) return mcpErrorResponse(id, kJsonRpcInvalidParams, "Invalid params: must be an object");
    params = &*given;
  }
  try {
    return answerRequest(session, context, name, id, *params, inBatch);
  } catch (const std::exception& e) {
    return mcpErrorResponse(id, kJsonRpcInternalError, std::string("Internal error: ") + e.what());
  }
}

}  // namespace

bool isMcpProtocolVersion(std::string_view version) {
  for (const auto known : kMcpProtocolVersions) {
    if (known == version) return true;
  }
  return false;
}

bool mcpVersionHasBatches(std::string_view version) { return version == kMcpVersionWithoutStructuredTools; }

ojson mcpErrorResponse(const json& id, int code, std::string_view message) {
  return ojson{{"jsonrpc", "2.0"}, {"id", ojson(id)}, {"error", ojson{{"code", code}, {"message", std::string(message)}}}};
}

std::optional<ojson> handleMcpValue(McpSession& session, const McpContext& context, const json& message) {
  if (!message.is_array()) return handleOne(session, context, message, false);
  static const json kNullId;
  if (!mcpVersionHasBatches(session.protocolVersion)) {
    const std::string why = session.protocolVersion.empty()
                                ? "Invalid Request: batches are not accepted before initialize"
                                : "Invalid Request: protocol revision " + session.protocolVersion + " has no batches";
    return mcpErrorResponse(kNullId, kJsonRpcInvalidRequest, why);
  }
  if (message.empty()) return mcpErrorResponse(kNullId, kJsonRpcInvalidRequest, "Invalid Request: empty batch");
  ojson answers = ojson::array();
  for (const json& item : message) {
    if (auto answer = handleOne(session, context, item, true)) answers.push_back(std::move(*answer));
  }
  if (answers.empty()) return std::nullopt;
  return answers;
}

std::optional<std::string> handleMcpMessage(McpSession& session, const McpContext& context, std::string_view text) {
  json message;
  try {
    message = json::parse(text.begin(), text.end());
  } catch (const json::exception&) {
    return dumpMcp(mcpErrorResponse(json(), kJsonRpcParseError, "Parse error: the message is not valid JSON"));
  }
  if (auto answer = handleMcpValue(session, context, message)) return dumpMcp(*answer);
  return std::nullopt;
}

bool isMcpInitializeRequest(const json& message) {
  if (!message.is_object() || !message.contains("id")) return false;
  const auto method = message.find("method");
  return method != message.end() && *method == "initialize";
}

std::string dumpMcp(const ojson& value) { return dumpJson(value); }

}  // namespace service
