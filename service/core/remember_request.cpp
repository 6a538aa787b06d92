// Checking the remember request document member by member.
#include "service/core/remember_request.h"

#include <nlohmann/json.hpp>

#include "service/core/json_strict.h"
#include "service/core/text.h"

namespace service {

namespace {

using nlohmann::json;

std::string inQuotes(std::string_view name) { return "\"" + std::string(name) + "\""; }

// A value the caller sent, echoed in a message: JSON-quoted, and cut after 64 bytes (at the
// start of a UTF-8 sequence) so that a huge value does not make a huge message.
std::string echoed(const std::string& value) {
  constexpr std::size_t kMaxEcho = 64;
  if (value.size() <= kMaxEcho) return dumpJson(json(value));
  return dumpJson(json(std::string(cutUtf8(value, kMaxEcho)))) + "\u2026";
}

// Reads the required string member `name` of `object` into `out`; returns the error or "".
std::string requireString(const json& object, const char* name, const std::string& label, std::string& out) {
  const auto it = object.find(name);
  if (it == object.end()) return inQuotes(label) + " is missing";
  if (!it->is_string()) return inQuotes(label) + " must be a string";
  out = it->get<std::string>();
  return {};
}

// Reads the memory members of `args`; `prefix` is how messages name the object ("arguments."
// for the request document, "" for a tool call's arguments). Returns the error or "".
std::string readArguments(const json& args, const std::string& prefix, Memory& memory) {
  const auto label = [&prefix](const char* name) { return inQuotes(prefix + name); };
  if (auto error = requireString(args, "content", prefix + "content", memory.content); !error.empty()) return error;
  if (memory.content.empty()) return label("content") + " must not be empty";

  if (auto error = requireString(args, "type", prefix + "type", memory.type); !error.empty()) return error;
  if (!isMemoryType(memory.type)) {
    return label("type") + " must be one of " + memoryTypeList() + "; got " + echoed(memory.type);
  }

  const auto tags = args.find("tags");
  if (tags == args.end()) return label("tags") + " is missing";
  if (!tags->is_array()) return label("tags") + " must be an array of strings";
  std::size_t i = 0;
  for (const json& tag : tags->get_ref<const json::array_t&>()) {
    if (!tag.is_string()) return inQuotes(prefix + "tags[" + std::to_string(i) + "]") + " must be a string";
    memory.tags.push_back(tag.get<std::string>());
    ++i;
  }

  const auto confidence = args.find("confidence");
  if (confidence == args.end()) return label("confidence") + " is missing";
  if (!confidence->is_number()) return label("confidence") + " must be a number";
  memory.confidence = confidence->get<double>();
  // Written so that NaN (which JSON cannot carry, but a reader may produce) fails too.
  if (!(memory.confidence >= 0.0 && memory.confidence <= 1.0)) {
    return label("confidence") + " must be a number from 0 to 1";
  }

  const auto project = args.find("project");
  if (project != args.end()) {
    if (!project->is_string()) return label("project") + " must be a string";
    memory.project = project->get<std::string>();
  }
  return {};
}

}  // namespace

ParsedRequest parseRememberRequest(std::string_view body) {
  ParsedRequest result;
  const StrictJson parsed = parseStrictJson(body);
  if (!parsed.error.empty()) {
    result.error = "request body is not valid JSON (" + parsed.error + ")";
    return result;
  }
  const json& document = parsed.value;
  if (!document.is_object()) {
    result.error = "request body must be a JSON object";
    return result;
  }

  // The tool comes first: a call for another tool is answered by naming that tool.
  std::string tool;
  if (result.error = requireString(document, "tool", "tool", tool); !result.error.empty()) return result;
  if (tool != kRememberTool) {
    result.error = "unknown tool " + echoed(tool) + ": this service offers only \"tolv_remember\"";
    return result;
  }
  if (result.error = requireString(document, "server", "server", result.memory.server); !result.error.empty()) {
    return result;
  }
  const auto args = document.find("arguments");
  if (args == document.end()) {
    result.error = "\"arguments\" is missing";
    return result;
  }
  if (!args->is_object()) {
    result.error = "\"arguments\" must be an object";
    return result;
  }
  result.error = readArguments(*args, "arguments.", result.memory);
  if (!result.error.empty()) result.memory = Memory{};
  return result;
}

}  // namespace service

namespace service {

ParsedRequest parseRememberArguments(const nlohmann::json& arguments, std::string_view defaultServer) {
  ParsedRequest result;
  if (!arguments.is_object()) {
    result.error = "the arguments must be an object";
    return result;
  }
  result.memory.server = std::string(defaultServer);
  const auto server = arguments.find("server");
  if (server != arguments.end()) {
    if (!server->is_string()) {
      result.error = "\"server\" must be a string";
      return result;
    }
    result.memory.server = server->get<std::string>();
  }
  result.error = readArguments(arguments, "", result.memory);
  if (!result.error.empty()) result.memory = Memory{};
  return result;
}

}  // namespace service
