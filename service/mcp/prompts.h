// The MCP prompts of the memory service, which clients offer their users by name (often as
// commands), and argument completion for them and for the memory://{id} template.
//
//   project_brief      a project's conventions, decisions and open bugs as one message
//   what_do_we_know    what is stored about a topic (a recall), optionally within a project
//   recent_memories    the newest memories, by project, type or tag
//
// Completion offers stored values: project names, the seven types, tags (of the newest memories)
// and memory ids, each by the prefix typed so far.
#pragma once

#include <nlohmann/json.hpp>

#include "service/mcp/jsonrpc.h"
#include "service/store/store.h"

namespace service {

/// The prompts/list "prompts" array.
nlohmann::ordered_json mcpPromptList();

/// prompts/get with its params ("name" and "arguments"); an unknown prompt or a missing
/// required argument is Invalid params.
McpMethodAnswer getMcpPrompt(Store& store, int recallChars, const nlohmann::json& params, const Viewer& viewer);

/// completion/complete with its params ("ref", "argument"); a reference this server does not
/// have completes to no values.
McpMethodAnswer completeMcp(Store& store, const nlohmann::json& params, const Viewer& viewer);

}  // namespace service
