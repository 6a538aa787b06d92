// prompts/list, prompts/get and completion/complete over the store.
#include "service/mcp/prompts.h"

#include <string>
#include <vector>

#include "service/core/limits.h"
#include "service/core/text.h"
#include "service/mcp/jsonrpc.h"
#include "service/mcp/memory_uri.h"
#include "service/mcp/resources.h"
#include "service/mcp/store_failure.h"
#include "service/mcp/tools.h"

namespace service {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kBriefPrompt = "project_brief";
constexpr std::string_view kKnowPrompt = "what_do_we_know";
constexpr std::string_view kRecentPrompt = "recent_memories";

// Memories of one type a brief shows at most, and the memories a recent_memories message holds.
constexpr int kBriefPerType = 25;
constexpr int kRecentCount = 20;

ojson argument(const char* name, const char* description, bool required) {
  return ojson{{"name", name}, {"description", description}, {"required", required}};
}

// The string argument `name` of a prompts/get call, empty when absent.
std::string stringArgument(const json& arguments, const char* name) {
  const auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// One memory as a prompt's message shows it.
std::string shown(const StoredMemory& row, int recallChars) {
  const std::string& content = row.memory.content;
  const std::string_view cut = cutUtf8(content, recallChars > 0 ? static_cast<std::size_t>(recallChars) : 0);
  std::string text = "- memory " + std::to_string(row.id) + " (" + row.memory.type;
  if (row.memory.project) text += ", project " + fieldText(*row.memory.project);
  if (!row.memory.tags.empty()) {
    text += ", tags";
    for (std::size_t i = 0; i < row.memory.tags.size(); ++i)
      text += (i == 0 ? " " : ", ") + fieldText(row.memory.tags[i]);
  }
  text += ", stored " + row.storedAt + "):\n" + std::string(cut);
  if (cut.size() < content.size()) text += "\n  [cut; read " + memoryUri(row.id) + " for the whole memory]";
  return text + "\n";
}

McpMethodAnswer promptAnswer(const std::string& description, const std::string& text) {
  McpMethodAnswer answer;
  answer.result["description"] = description;
  answer.result["messages"] =
      ojson::array({ojson{{"role", "user"}, {"content", ojson{{"type", "text"}, {"text", text}}}}});
  return answer;
}

McpMethodAnswer brief(Store& store, int recallChars, const json& arguments, const Viewer& viewer) {
  const std::string project = stringArgument(arguments, "project");
  if (project.empty()) return mcpMethodFailure(kJsonRpcInvalidParams, "Invalid params: prompt project_brief needs \"project\"");
  std::string text = "Here is what is stored about the project \"" + project +
                     "\": its conventions, decisions and open bugs. Keep to the conventions, respect the "
                     "decisions unless asked to revisit them, and mind the open bugs.\n";
  const std::pair<const char*, const char*> sections[] = {{"convention", "Conventions"},
                                                          {"decision", "Decisions"},
                                                          {"bug", "Open bugs"}};
  std::size_t total = 0;
  for (const auto& [type, heading] : sections) {
    ListFilter filter;
    filter.viewer = viewer;
    filter.project = project;
    filter.type = type;
    filter.limit = kBriefPerType;
    const ListResult listed = listMemories(store, filter);
    if (!listed.error.empty()) return mcpStoreMethodFailure(listed.error);
    text += std::string("\n## ") + heading + "\n\n";
    if (listed.memories.empty()) text += "(none stored)\n";
    for (const auto& row : listed.memories) text += shown(row, recallChars);
    total += listed.memories.size();
  }
  if (total == 0) text += "\nNothing of these kinds is stored for this project yet.\n";
  return promptAnswer("Conventions, decisions and open bugs of " + project, text);
}

McpMethodAnswer whatDoWeKnow(Store& store, int recallChars, const json& arguments, const Viewer& viewer) {
  SearchFilter filter;
  filter.viewer = viewer;
  filter.query = stringArgument(arguments, "topic");
  if (filter.query.empty()) return mcpMethodFailure(kJsonRpcInvalidParams, "Invalid params: prompt what_do_we_know needs \"topic\"");
  if (filter.query.size() > limits::kRecallQuery.bytes()) {
    return mcpMethodFailure(kJsonRpcInvalidParams,
                   "Invalid params: \"topic\" is longer than " + formatSize(limits::kRecallQuery.bytes()));
  }
  if (auto project = stringArgument(arguments, "project"); !project.empty()) filter.project = project;
  filter.limit = kDefaultRecallLimit;
  const SearchResult found = searchMemories(store, filter);
  if (!found.error.empty()) return mcpStoreMethodFailure(found.error);
  std::string text = "What do we know about \"" + filter.query + "\"";
  if (filter.project) text += " in the project \"" + *filter.project + "\"";
  text += "? The stored memories that match best:\n\n";
  if (found.hits.empty()) text += "(no stored memory matches)\n";
  for (const auto& hit : found.hits) text += shown(hit.row, recallChars);
  text += "\nSum up what they say, name the memories you rely on by id, and say what is not known.";
  return promptAnswer("Stored memories about " + filter.query, text);
}

McpMethodAnswer recent(Store& store, int recallChars, const json& arguments, const Viewer& viewer) {
  ListFilter filter;
  filter.viewer = viewer;
  filter.limit = kRecentCount;
  if (auto project = stringArgument(arguments, "project"); !project.empty()) filter.project = project;
  if (auto type = stringArgument(arguments, "type"); !type.empty()) {
    if (!isMemoryType(type))
      return mcpMethodFailure(kJsonRpcInvalidParams, "Invalid params: \"type\" must be one of " + memoryTypeList());
    filter.type = type;
  }
  if (auto tag = stringArgument(arguments, "tag"); !tag.empty()) filter.tags.push_back(tag);
  const ListResult listed = listMemories(store, filter);
  if (!listed.error.empty()) return mcpStoreMethodFailure(listed.error);
  std::string text = "The newest stored memories";
  if (filter.project) text += " of the project \"" + *filter.project + "\"";
  if (filter.type) text += " of type " + *filter.type;
  if (!filter.tags.empty()) text += " tagged \"" + filter.tags[0] + "\"";
  text += ", newest first:\n\n";
  if (listed.memories.empty()) text += "(none stored)\n";
  for (const auto& row : listed.memories) text += shown(row, recallChars);
  return promptAnswer("The newest memories", text);
}

ojson completion(std::vector<std::string> values, bool more) {
  ojson result;
  result["completion"] = ojson{{"values", std::move(values)}, {"hasMore", more}};
  return result;
}

}  // namespace

ojson mcpPromptList() {
  ojson prompts = ojson::array();
  prompts.push_back(
      ojson{{"name", kBriefPrompt},
            {"title", "Project brief"},
            {"description",
             "The conventions, decisions and open bugs stored for a project, as one message to start work with."},
            {"arguments", ojson::array({argument("project", "The project's name as the memories carry it.", true)})}});
  prompts.push_back(
      ojson{{"name", kKnowPrompt},
            {"title", "What do we know about…"},
            {"description", "The stored memories that match a topic best, with the request to sum them up."},
            {"arguments",
             ojson::array({argument("topic", "A few words naming the topic, e.g. a tag or a subsystem.", true),
                           argument("project", "Only memories of this project.", false)})}});
  prompts.push_back(ojson{{"name", kRecentPrompt},
                          {"title", "Recent memories"},
                          {"description", "The newest stored memories, of a project, a type or a tag when given."},
                          {"arguments", ojson::array({argument("project", "Only memories of this project.", false),
                                                      argument("type", "Only memories of this type.", false),
                                                      argument("tag", "Only memories carrying this tag.", false)})}});
  return prompts;
}

McpMethodAnswer getMcpPrompt(Store& store, int recallChars, const json& params, const Viewer& viewer) {
  const auto name = params.find("name");
  if (name == params.end() || !name->is_string())
    return mcpMethodFailure(kJsonRpcInvalidParams, "Invalid params: \"name\" must be a string");
  static const json kNone = json::object();
  const json* arguments = &kNone;
  if (const auto given = params.find("arguments"); given != params.end() && !given->is_null()) {
    if (!given->is_object()) return mcpMethodFailure(kJsonRpcInvalidParams, "Invalid params: \"arguments\" must be an object");
    arguments = &*given;
  }
  const std::string& prompt = name->get_ref<const std::string&>();
  if (prompt == kBriefPrompt) return brief(store, recallChars, *arguments, viewer);
  if (prompt == kKnowPrompt) return whatDoWeKnow(store, recallChars, *arguments, viewer);
  if (prompt == kRecentPrompt) return recent(store, recallChars, *arguments, viewer);
  return mcpMethodFailure(kJsonRpcInvalidParams, "Invalid params: unknown prompt " + dumpJson(ojson(prompt)));
}

McpMethodAnswer completeMcp(Store& store, const json& params, const Viewer& viewer) {
  const auto ref = params.find("ref");
  const auto arg = params.find("argument");
  if (ref == params.end() || !ref->is_object() || arg == params.end() || !arg->is_object()) {
    return mcpMethodFailure(kJsonRpcInvalidParams, "Invalid params: \"ref\" and \"argument\" must be objects");
  }
  const auto argName = arg->find("name");
  const auto argValue = arg->find("value");
  if (argName == arg->end() || !argName->is_string() || argValue == arg->end() || !argValue->is_string()) {
    return mcpMethodFailure(kJsonRpcInvalidParams, "Invalid params: \"argument\" needs the strings \"name\" and \"value\"");
  }
  const std::string& name = argName->get_ref<const std::string&>();
  const std::string& prefix = argValue->get_ref<const std::string&>();
  const std::string refType = ref->value("type", std::string());

  // What the argument names: a project, a type, a tag or a memory id.
  std::optional<StoredValueKind> kind;
  bool types = false;
  if (refType == "ref/resource") {
    if (ref->value("uri", std::string()) == kMemoryUriTemplate && name == "id") kind = StoredValueKind::id;
  } else if (refType == "ref/prompt") {
    const std::string prompt = ref->value("name", std::string());
    const bool known = prompt == kBriefPrompt || prompt == kKnowPrompt || prompt == kRecentPrompt;
    if (known && name == "project") kind = StoredValueKind::project;
    if (prompt == kRecentPrompt && name == "type") types = true;
    if ((prompt == kKnowPrompt && name == "topic") || (prompt == kRecentPrompt && name == "tag")) {
      kind = StoredValueKind::tag;
    }
  } else {
    return mcpMethodFailure(kJsonRpcInvalidParams, "Invalid params: \"ref.type\" must be \"ref/prompt\" or \"ref/resource\"");
  }
  McpMethodAnswer answer;
  if (types) {
    std::vector<std::string> values;
    for (const auto type : kMemoryTypes) {
      if (type.substr(0, prefix.size()) == prefix) values.emplace_back(type);
    }
    answer.result = completion(std::move(values), false);
    return answer;
  }
  if (!kind) {
    answer.result = completion({}, false);
    return answer;
  }
  ValuesResult found =
      storedValues(store, *kind, prefix, limits::kCompletionValues.number(), limits::kCompletionTagScan.number(), viewer);
  if (!found.error.empty()) return mcpStoreMethodFailure(found.error);
  answer.result = completion(std::move(found.values), found.more);
  return answer;
}

}  // namespace service
