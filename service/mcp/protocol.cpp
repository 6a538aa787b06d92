// The MCP lifecycle and method dispatch over JSON-RPC 2.0.
#include "service/mcp/protocol.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>

#include "service/core/json_strict.h"
#include "service/core/text.h"
#include "service/mcp/jsonrpc.h"
#include "service/mcp/prompts.h"
#include "service/mcp/resources.h"
#include "service/mcp/revisions.h"
#include "service/mcp/subscriptions.h"
#include "service/mcp/task_queue.h"
#include "service/mcp/tools.h"

namespace service {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr std::size_t kMaxClientInfoBytes = 200;

constexpr const char* kInstructions =
    "This server keeps the user's long-term memories about their projects: architecture, conventions, "
    "decisions, bugs and their fixes, plans, research and observations. Call tolv_recall with a few plain "
    "words (and the project, when known) before starting work on a task or when a question may have been "
    "answered before; call tolv_remember when something durable is settled or learned, not for passing "
    "remarks; call tolv_list to see everything about a project newest first; call tolv_update to correct a memory in "
    "place and tolv_forget with a memory's id when it turns out wrong.";

constexpr std::array<std::string_view, 8> kLogLevels = {"debug", "info",     "notice", "warning",
                                                        "error", "critical", "alert",  "emergency"};

// An id a request may carry: a string or an integer (MCP forbids null).
bool isValidId(const json& id) { return id.is_string() || id.is_number_integer(); }

std::string clipped(const json& value) {
  if (!value.is_string()) return {};
  const std::string& text = value.get_ref<const std::string&>();
  return std::string(cutUtf8(text, kMaxClientInfoBytes));
}

ojson capabilities(const McpContext& context, bool stateless) {
  ojson result;
  if (!stateless) result["logging"] = ojson::object();
  result["completions"] = ojson::object();
  result["prompts"] = ojson{{"listChanged", false}};
  result["resources"] = ojson{{"subscribe", context.changeNotifications}, {"listChanged", context.changeNotifications}};
  result["tools"] = ojson{{"listChanged", false}};
  return result;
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
  result["capabilities"] = capabilities(context, false);
  result["serverInfo"] = ojson{{"name", context.serverName}, {"version", context.serverVersion}};
  result["instructions"] = kInstructions;
  return mcpResultResponse(id, std::move(result));
}

// Takes the response to one request, once.
using Answer = std::function<void(ojson response)>;

// tools/call: its response goes to `answer` at once, or for a tool that writes once the store
// has answered, through context.post.
void answerToolsCall(const McpContext& context, const json& id, const json& params, bool structured, Answer answer) {
  const auto name = params.find("name");
  if (name == params.end() || !name->is_string()) {
    return answer(
        mcpErrorResponse(id, kJsonRpcInvalidParams, "Invalid params: \"name\" must be a string naming a tool"));
  }
  const McpToolEntry* tool = findMcpTool(name->get_ref<const std::string&>());
  if (tool == nullptr) {
    return answer(mcpErrorResponse(id, kJsonRpcInvalidParams, "Unknown tool: " + dumpMcp(ojson(*name))));
  }
  static const json kNoArguments = json::object();
  const json* arguments = &kNoArguments;
  if (const auto given = params.find("arguments"); given != params.end() && !given->is_null()) {
    if (!given->is_object()) {
      return answer(mcpErrorResponse(id, kJsonRpcInvalidParams, "Invalid params: \"arguments\" must be an object"));
    }
    arguments = &*given;
  }
  runMcpTool(*tool,
             McpToolCall{*context.store, *arguments, context.recallChars, structured, context.caller, context.post},
             [id = json(id), answer = std::move(answer)](ojson result) {
               answer(mcpResultResponse(id, std::move(result)));
             });
}

// The methods both eras serve alike; nothing when `method` is not one of them.
std::optional<ojson> answerShared(const McpContext& context, const std::string& method, const json& id,
                                  const json& params, bool structured, int notFoundCode) {
  if (method == "tools/list") return mcpResultResponse(id, ojson{{"tools", mcpToolList(structured)}});
  if (method == "resources/list") {
    return mcpAnswerResponse(id, listMcpResources(*context.store, params, context.caller.viewer()));
  }
  if (method == "resources/templates/list") return mcpAnswerResponse(id, listMcpResourceTemplates());
  if (method == "resources/read") {
    return mcpAnswerResponse(id, readMcpResource(*context.store, params, notFoundCode, context.caller.viewer()));
  }
  if (method == "prompts/list") return mcpResultResponse(id, ojson{{"prompts", mcpPromptList()}});
  if (method == "prompts/get") {
    return mcpAnswerResponse(id, getMcpPrompt(*context.store, context.recallChars, params, context.caller.viewer()));
  }
  if (method == "completion/complete") {
    return mcpAnswerResponse(id, completeMcp(*context.store, params, context.caller.viewer()));
  }
  return std::nullopt;
}

// resources/subscribe and resources/unsubscribe of a session.
ojson answerSubscribe(McpSession& session, const McpContext& context, const std::string& method, const json& id,
                      const json& params) {
  if (!context.changeNotifications) return mcpErrorResponse(id, kJsonRpcMethodNotFound, "Method not found: " + method);
  const auto uri = params.find("uri");
  if (uri == params.end() || !uri->is_string()) {
    return mcpErrorResponse(id, kJsonRpcInvalidParams, "Invalid params: \"uri\" must be a string");
  }
  const std::string& name = uri->get_ref<const std::string&>();
  auto& list = session.subscriptions;
  const auto found =
      std::find_if(list.begin(), list.end(), [&name](const McpWatchedResource& watched) { return watched.uri == name; });
  if (method == "resources/unsubscribe") {
    if (found != list.end()) list.erase(found);
  } else if (found == list.end()) {
    if (list.size() >= kMaxMcpSubscriptions) {
      return mcpErrorResponse(id, kJsonRpcInvalidParams,
                              "Invalid params: a session watches at most " + std::to_string(kMaxMcpSubscriptions) +
                                  " resources");
    }
    // What it is now, before the answer goes out: a change from here on is told.
    list.push_back({name, watchedDigest(*context.store, name, context.caller.viewer())});
  }
  return mcpResultResponse(id, ojson::object());
}

// A request of a session answered at once: every method but tools/call.
ojson answerRequestNow(McpSession& session, const McpContext& context, const std::string& method, const json& id,
                       const json& params, bool inBatch) {
  if (method == "ping") return mcpResultResponse(id, ojson::object());
  if (method == "initialize") return answerInitialize(session, context, id, params, inBatch);
  if (session.protocolVersion.empty()) {
    return mcpErrorResponse(id, kJsonRpcInvalidRequest, "Invalid Request: send initialize first");
  }
  const bool structured = session.protocolVersion != kMcpVersionWithoutStructuredTools;
  if (auto answer = answerShared(context, method, id, params, structured, kLegacyResourceNotFound)) return *answer;
  if (method == "resources/subscribe" || method == "resources/unsubscribe") {
    return answerSubscribe(session, context, method, id, params);
  }
  if (method == "logging/setLevel") {
    const auto level = params.find("level");
    for (const auto known : kLogLevels) {
      if (level != params.end() && level->is_string() && level->get_ref<const std::string&>() == known) {
        return mcpResultResponse(id, ojson::object());
      }
    }
    return mcpErrorResponse(id, kJsonRpcInvalidParams, "Invalid params: \"level\" must be a log level");
  }
  return mcpErrorResponse(id, kJsonRpcMethodNotFound, "Method not found: " + method);
}

void answerRequest(McpSession& session, const McpContext& context, const std::string& method, const json& id,
                   const json& params, bool inBatch, Answer answer) {
  if (method == "tools/call" && !session.protocolVersion.empty()) {
    const bool structured = session.protocolVersion != kMcpVersionWithoutStructuredTools;
    return answerToolsCall(context, id, params, structured, std::move(answer));
  }
  answer(answerRequestNow(session, context, method, id, params, inBatch));
}

// How long a client may keep a result: what every client sees alike (the tools, prompts and
// templates of this build) for five minutes; the memories, which change at any time, not at all.
constexpr int kStaticTtlMs = 300000;

// A result of the stateless era: resultType, the server's identity and, for the results the
// revision caches, the cache hints.
ojson statelessResult(const ojson& serverInfo, const std::string& method, ojson response) {
  const auto result = response.find("result");
  if (result == response.end()) return response;
  (*result)["resultType"] = "complete";
  (*result)["_meta"][kMetaServerInfo] = serverInfo;
  const bool fixed = method == "server/discover" || method == "tools/list" || method == "prompts/list" ||
                     method == "resources/templates/list";
  const bool stored = method == "resources/list" || method == "resources/read";
  if (fixed || stored) {
    (*result)["ttlMs"] = fixed ? kStaticTtlMs : 0;
    (*result)["cacheScope"] = fixed ? "public" : "private";
  }
  return response;
}

ojson serverInfoOf(const McpContext& context) {
  return ojson{{"name", context.serverName}, {"version", context.serverVersion}};
}

// A request of the stateless era answered at once: every method but tools/call.
ojson answerStatelessNow(const McpContext& context, const std::string& method, const json& id, const json& params) {
  if (method == "server/discover") {
    ojson result;
    ojson versions = ojson::array();
    for (const auto version : kMcpSupportedVersions) versions.push_back(std::string(version));
    result["supportedVersions"] = std::move(versions);
    result["capabilities"] = capabilities(context, true);
    result["instructions"] = kInstructions;
    return statelessResult(serverInfoOf(context), method, mcpResultResponse(id, std::move(result)));
  }
  if (auto answer = answerShared(context, method, id, params, true, kJsonRpcInvalidParams)) {
    return statelessResult(serverInfoOf(context), method, std::move(*answer));
  }
  // subscriptions/listen is the transport's to answer (it holds the stream); reaching here
  // means this transport has none.
  return mcpErrorResponse(id, kJsonRpcMethodNotFound, "Method not found: " + method);
}

void answerStateless(const McpContext& context, const json& message, const std::string& method, const json& id,
                     const json& params, Answer answer) {
  if (auto error = checkStatelessMeta(message)) return answer(std::move(*error));
  if (method == "tools/call") {
    return answerToolsCall(context, id, params, true,
                           [serverInfo = serverInfoOf(context), answer = std::move(answer)](ojson response) {
                             answer(statelessResult(serverInfo, "tools/call", std::move(response)));
                           });
  }
  answer(answerStatelessNow(context, method, id, params));
}

// Takes the answer to one message (nothing: none is due), once.
using Done = std::function<void(std::optional<ojson>)>;

// `done` as a Done that passes on the first answer only, so that a failure found after an answer
// was handed on (or is on its way) cannot answer twice.
Done once(Done done) {
  auto given = std::make_shared<std::atomic<bool>>(false);
  return [given, done = std::move(done)](std::optional<ojson> answer) {
    if (!given->exchange(true)) done(std::move(answer));
  };
}

void handleOneThen(McpSession& session, const McpContext& context, const json& message, bool inBatch, McpEra era,
                   Done done) {
  static const json kNullId;
  if (!message.is_object()) {
    return done(mcpErrorResponse(kNullId, kJsonRpcInvalidRequest, "Invalid Request: not an object"));
  }
  const auto idMember = message.find("id");
  const bool hasId = idMember != message.end();
  if (hasId && !isValidId(*idMember)) {
    return done(
        mcpErrorResponse(kNullId, kJsonRpcInvalidRequest, "Invalid Request: \"id\" must be a string or an integer"));
  }
  const json& id = hasId ? *idMember : kNullId;
  const auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") {
    return done(mcpErrorResponse(id, kJsonRpcInvalidRequest, "Invalid Request: \"jsonrpc\" must be \"2.0\""));
  }
  const auto method = message.find("method");
  if (method == message.end()) {
    // A response to a request of ours: this server sends none, so it is taken and dropped.
    if (message.contains("result") || message.contains("error")) return done(std::nullopt);
    return done(mcpErrorResponse(id, kJsonRpcInvalidRequest, "Invalid Request: no \"method\""));
  }
  if (!method->is_string()) {
    return done(mcpErrorResponse(id, kJsonRpcInvalidRequest, "Invalid Request: \"method\" must be a string"));
  }
  const std::string& name = method->get_ref<const std::string&>();
  if (!hasId) {
    if (name == "notifications/initialized" && !session.protocolVersion.empty()) session.initialized = true;
    return done(std::nullopt);  // notifications are never answered, known or not
  }
  static const json kNoParams = json::object();
  const json* params = &kNoParams;
  if (const auto given = message.find("params"); given != message.end() && !given->is_null()) {
    if (!given->is_object()) {
      return done(mcpErrorResponse(id, kJsonRpcInvalidParams, "Invalid params: must be an object"));
    }
    params = &*given;
  }
  done = once(std::move(done));
  const Answer answer = [done](ojson response) { done(std::move(response)); };
  try {
    // server/discover exists only in the stateless era: without _meta it is answered -32602.
    if (!inBatch && (era == McpEra::stateless || isStatelessMcpRequest(message) || name == "server/discover")) {
      return answerStateless(context, message, name, id, *params, answer);
    }
    answerRequest(session, context, name, id, *params, inBatch, answer);
  } catch (const std::exception& e) {
    done(mcpErrorResponse(id, kJsonRpcInternalError, std::string("Internal error: ") + e.what()));
  }
}

// The answer `start` gives, waited for on this thread, which also renders a write's result
// (start's context posts to it).
std::optional<ojson> waitForAnswer(const McpContext& context,
                                   const std::function<void(const McpContext&, Done)>& start) {
  McpTaskQueue here;
  McpContext waiting = context;
  waiting.post = here.poster();
  std::optional<std::optional<ojson>> answer;
  start(waiting, [&answer](std::optional<ojson> given) { answer = std::move(given); });
  while (!answer) {
    here.waitPosted();
    here.runPosted();
  }
  return std::move(*answer);
}

}  // namespace

void handleMcpValueThen(McpSession& session, const McpContext& context, const json& message, McpEra era,
                        std::function<void(std::optional<ojson>)> done) {
  if (!message.is_array()) return handleOneThen(session, context, message, false, era, std::move(done));
  static const json kNullId;
  if (!mcpVersionHasBatches(session.protocolVersion)) {
    const std::string why = session.protocolVersion.empty()
                                ? "Invalid Request: batches are not accepted before initialize"
                                : "Invalid Request: protocol revision " + session.protocolVersion + " has no batches";
    return done(mcpErrorResponse(kNullId, kJsonRpcInvalidRequest, why));
  }
  if (message.empty()) return done(mcpErrorResponse(kNullId, kJsonRpcInvalidRequest, "Invalid Request: empty batch"));
  // A batch's requests one after another, each waited for: a later one sees what an earlier
  // one stored.
  ojson answers = ojson::array();
  for (const json& item : message) {
    auto answer = waitForAnswer(context, [&](const McpContext& waiting, Done itemDone) {
      handleOneThen(session, waiting, item, true, McpEra::byMessage, std::move(itemDone));
    });
    if (answer) answers.push_back(std::move(*answer));
  }
  if (answers.empty()) return done(std::nullopt);
  done(std::move(answers));
}

std::optional<ojson> handleMcpValue(McpSession& session, const McpContext& context, const json& message, McpEra era) {
  return waitForAnswer(context, [&](const McpContext& waiting, Done done) {
    handleMcpValueThen(session, waiting, message, era, std::move(done));
  });
}

bool isMcpWriteCall(const json& message) {
  if (!message.is_object() || !message.contains("method") || message["method"] != "tools/call" ||
      !message.contains("params") || !message["params"].is_object()) {
    return false;
  }
  const json& params = message["params"];
  if (!params.contains("name") || !params["name"].is_string()) return false;
  const McpToolEntry* tool = findMcpTool(params["name"].get_ref<const std::string&>());
  return tool != nullptr && !tool->readOnly;
}

std::optional<std::string> handleMcpMessage(McpSession& session, const McpContext& context, std::string_view text) {
  StrictJson parsed = parseStrictJson(text);
  if (!parsed.error.empty()) {
    return dumpMcp(mcpErrorResponse(json(), kJsonRpcParseError,
                                    "Parse error: the message is not valid JSON (" + parsed.error + ")"));
  }
  if (auto answer = handleMcpValue(session, context, parsed.value)) return dumpMcp(*answer);
  return std::nullopt;
}

bool isMcpInitializeRequest(const json& message) {
  if (!message.is_object() || !message.contains("id")) return false;
  const auto method = message.find("method");
  return method != message.end() && *method == "initialize";
}

}  // namespace service
