// Checking the remember request document member by member.
#include "service/core/remember_request.h"

#include <nlohmann/json.hpp>

#include "service/core/json_strict.h"
#include "service/core/limits.h"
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

// "" when `value` holds no control character, else the sentence naming `label`: a line break in
// a project, a tag or a server would forge "name: value" lines in the text a model reads.
std::string refuseControls(const std::string& value, const std::string& label) {
  if (!hasControlCharacter(value)) return {};
  return inQuotes(label) + " must not contain control characters (line breaks, tabs and the like)";
}

// Reads the memory members of `args`; `prefix` is how messages name the object ("arguments."
// for the request document, "" for a tool call's arguments). With `defaults`, "tags" and
// "confidence" may be left out ([] and limits::kDefaultConfidence). Returns the error or "".
std::string readArguments(const json& args, const std::string& prefix, Memory& memory, ScopeRequest& scope,
                          bool defaults = false) {
  const auto label = [&prefix](const char* name) { return inQuotes(prefix + name); };
  if (auto error = requireString(args, "content", prefix + "content", memory.content); !error.empty()) return error;
  if (memory.content.empty()) return label("content") + " must not be empty";

  if (auto error = requireString(args, "type", prefix + "type", memory.type); !error.empty()) return error;
  if (!isMemoryType(memory.type)) {
    return label("type") + " must be one of " + memoryTypeList() + "; got " + echoed(memory.type);
  }

  const auto tags = args.find("tags");
  if (tags == args.end() && !defaults) return label("tags") + " is missing";
  if (tags != args.end()) {
    if (!tags->is_array()) return label("tags") + " must be an array of strings";
    for (std::size_t i = 0; i < tags->size(); ++i) {
      const json& tag = (*tags)[i];
      const std::string name = prefix + "tags[" + std::to_string(i) + "]";
      if (!tag.is_string()) return inQuotes(name) + " must be a string";
      memory.tags.push_back(tag.get<std::string>());
      if (auto error = refuseControls(memory.tags.back(), name); !error.empty()) return error;
    }
    if (auto error = checkTagBounds(memory.tags); !error.empty()) return label("tags") + " " + error;
  }

  const auto confidence = args.find("confidence");
  if (confidence == args.end() && !defaults) return label("confidence") + " is missing";
  if (confidence == args.end()) {
    memory.confidence = limits::kDefaultConfidence;
  } else if (!confidence->is_number()) {
    return label("confidence") + " must be a number";
  } else {
    memory.confidence = confidence->get<double>();
  }
  // Written so that NaN (which JSON cannot carry, but a reader may produce) fails too.
  if (!(memory.confidence >= 0.0 && memory.confidence <= 1.0)) {
    return label("confidence") + " must be a number from 0 to 1";
  }

  const auto project = args.find("project");
  if (project != args.end()) {
    if (!project->is_string()) return label("project") + " must be a string";
    memory.project = project->get<std::string>();
    if (auto error = refuseControls(*memory.project, prefix + "project"); !error.empty()) return error;
  }

  const auto asked = args.find("scope");
  if (asked != args.end()) {
    const std::optional<ScopeRequest> read =
        asked->is_string() ? parseScopeRequest(asked->get_ref<const std::string&>()) : std::nullopt;
    if (!read || *read == ScopeRequest::unnamed) {
      return label("scope") + " must be \"private\", \"shared\" or \"default\" (the caller's own default)";
    }
    scope = *read;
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
  if (result.error = refuseControls(result.memory.server, "server"); !result.error.empty()) return result;
  const auto args = document.find("arguments");
  if (args == document.end()) {
    result.error = "\"arguments\" is missing";
    return result;
  }
  if (!args->is_object()) {
    result.error = "\"arguments\" must be an object";
    return result;
  }
  result.error = readArguments(*args, "arguments.", result.memory, result.scope);
  if (!result.error.empty()) result.memory = Memory{};
  return result;
}

}  // namespace service

namespace service {

std::optional<ScopeRequest> parseScopeRequest(std::string_view text) {
  if (text == "default") return ScopeRequest::callerDefault;
  if (const std::optional<MemoryScope> scope = parseScope(text)) {
    return *scope == MemoryScope::private_ ? ScopeRequest::private_ : ScopeRequest::shared;
  }
  return std::nullopt;
}

std::string_view scopeRequestName(ScopeRequest asked) {
  switch (asked) {
    case ScopeRequest::shared: return "shared";
    case ScopeRequest::private_: return "private";
    case ScopeRequest::callerDefault: return "default";
    case ScopeRequest::unnamed: break;
  }
  return "";
}

MemoryScope resolveScope(ScopeRequest asked, const Caller& caller, ScopeRequest unnamed) {
  if (asked == ScopeRequest::unnamed) asked = unnamed;
  switch (asked) {
    case ScopeRequest::shared: return MemoryScope::shared;
    case ScopeRequest::private_: return MemoryScope::private_;
    case ScopeRequest::callerDefault:
    case ScopeRequest::unnamed: break;
  }
  return caller.defaultScope;
}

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
    if (result.error = refuseControls(result.memory.server, "server"); !result.error.empty()) return result;
  }
  result.error = readArguments(arguments, "", result.memory, result.scope, true);
  if (!result.error.empty()) result.memory = Memory{};
  return result;
}

}  // namespace service

namespace service {

bool hasControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    // C1 controls U+0080..U+009F, and the line and paragraph separators U+2028 and U+2029.
    if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return true;
    if (byte == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      return true;
    }
  }
  return false;
}

std::string checkTagBounds(const std::vector<std::string>& tags) {
  if (tags.size() > limits::kMemoryTags.bytes()) {
    return "must hold at most " + std::to_string(limits::kMemoryTags.value) + " tags; got " +
           std::to_string(tags.size());
  }
  std::size_t bytes = 0;
  for (const auto& tag : tags) bytes += tag.size();
  if (bytes > limits::kMemoryTagBytes.bytes()) {
    return "must hold at most " + formatSize(limits::kMemoryTagBytes.bytes()) + " together; got " + formatSize(bytes);
  }
  return {};
}

}  // namespace service
