// The five MCP tools of the memory service, in one table: each tool's name, title, description,
// schemas, hints and handler. tools/list is written from it, tools/call runs its handlers, and
// whoever needs to know a tool by its name (which pool runs a call, --help) asks it.
//
//   if (const McpToolEntry* tool = findMcpTool(name)) runMcpTool(*tool, call, done);
//   for (const McpToolEntry& tool : mcpTools()) …;                    // in tools/list order
//
// A call always yields a CallToolResult: a text rendering in "content" and, when `structured`
// is set, the same data in "structuredContent" as its tool's outputSchema describes. Anything
// wrong with the arguments or the store is an `isError` result whose text says what to fix.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "service/core/limits.h"
#include "service/mcp/task_queue.h"
#include "service/core/caller.h"
#include "service/store/store.h"

namespace service {

inline constexpr std::string_view kRecallTool = "tolv_recall";
inline constexpr std::string_view kForgetTool = "tolv_forget";
inline constexpr std::string_view kListTool = "tolv_list";
inline constexpr std::string_view kUpdateTool = "tolv_update";

/// The server name a remembered memory carries when the call names none.
inline constexpr std::string_view kMcpDefaultServer = "mcp";

/// Default and largest number of results of one recall.
inline constexpr int kDefaultRecallLimit = limits::kRecallDefault.number();
inline constexpr int kMaxRecallLimit = limits::kRecallMax.number();

/// Longest recall query accepted, in bytes.
inline constexpr std::size_t kMaxRecallQueryBytes = limits::kRecallQuery.bytes();

/// One call of a tool. Its members are read only until the handler returns.
struct McpToolCall {
  Store& store;
  const nlohmann::json& arguments;  // an object
  int recallChars = 2000;           // content bytes of each recall result
  bool structured = true;           // the result carries structuredContent (revisions from 2025-06-18 on)
  Caller caller = Caller::owner();  // who calls: what it remembers is theirs, what it reads is what they see
  // Where a write's result is rendered once the store has answered it; unset: wherever the store
  // answers (its writer thread), which only a caller that waits for nothing may choose.
  McpPost post = nullptr;
};

/// Takes the CallToolResult of one call, once: a read tool's before its handler returns, on the
/// calling thread; a write tool's (readOnly false) once the store has committed it, through the
/// call's `post` (or, when the store runs the write at once, before the handler returns).
using McpToolDone = std::function<void(nlohmann::ordered_json result)>;

/// One tool: what tools/list says of it and what runs it.
struct McpToolEntry {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  nlohmann::ordered_json (*inputSchema)();
  nlohmann::ordered_json (*outputSchema)();
  // The hints of its annotations: readOnlyHint is `readOnly`, which also says that a call never
  // writes to the store.
  bool readOnly;
  bool destructive;
  bool idempotent;
  void (*run)(const McpToolCall& call, McpToolDone done);
};

/// Every tool, in tools/list order.
std::span<const McpToolEntry> mcpTools();

/// The tool called `name`; null when there is none.
const McpToolEntry* findMcpTool(std::string_view name);

/// The tools/list "tools" array. With `structured`, each tool also carries its title and
/// outputSchema (revisions from 2025-06-18 on know them).
nlohmann::ordered_json mcpToolList(bool structured);

/// Runs `tool` for `call`; `done` gets its result.
void runMcpTool(const McpToolEntry& tool, const McpToolCall& call, McpToolDone done);

/// Runs the tool `name` (one findMcpTool knows) with `arguments` and returns its result, waiting
/// for the store's answer to a write on this thread.
nlohmann::ordered_json callMcpTool(Store& store, int recallChars, std::string_view name,
                                   const nlohmann::json& arguments, bool structured,
                                   const Caller& caller = Caller::owner());

}  // namespace service
