// Reading a memory change member by member.
#include "service/core/memory_change.h"

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "service/core/caller.h"
#include "service/core/remember_request.h"
#include "service/core/text.h"

namespace service {

namespace {

using nlohmann::json;

// Turns a client's JSON object into a MemoryChange and copies a change's set fields onto a Memory.
// parseMemoryChange walks the object's members, hands them to readMember, and stops at the first
// error, so a caller gets either a filled change or one message. scopeChangeRefusal compares a
// parsed change with the stored memory; applyChange does not call it, so the caller has to ask for
// the refusal first.
constexpr const char* kControls = " must not contain control characters (line breaks, tabs and the like)";
constexpr const char* kMembers = "content, type, tags, project, confidence and scope";

// Reads one member into `change`; returns the error or "".
std::string readMember(const std::string& name, const json& value, MemoryChange& change) {
  if (name == "content") {
    if (!value.is_string() || value.get_ref<const std::string&>().empty())
      return "\"content\" must be a string that is not empty";
    change.content = value.get<std::string>();
  } else if (name == "type") {
    if (!value.is_string() || !isMemoryType(value.get_ref<const std::string&>()))
      return "\"type\" must be one of " + memoryTypeList();
    change.type = value.get<std::string>();
  } else if (name == "tags") {
    if (!value.is_array()) return "\"tags\" must be an array of strings";
    std::vector<std::string> tags;
    std::unordered_set<std::string> seen;
    for (std::size_t i = 0; i < value.size(); ++i) {
      const std::string label = "\"tags[" + std::to_string(i) + "]\"";
      if (!value[i].is_string()) return label + " must be a string";
      const std::string& tag = value[i].get_ref<const std::string&>();
      if (hasControlCharacter(tag)) return label + kControls;
      // insert(...).second is false for a repeat, so ["a","b","a"] becomes a, b in first-seen
      // order.
      if (seen.insert(tag).second) tags.push_back(tag);
    }
    // Checked after folding, so repeats do not count towards the bounds.
    if (auto bound = checkTagBounds(tags); !bound.empty()) return "\"tags\" " + bound;
    // An empty array arrives here as a set but empty list, so applyChange then removes every
    // stored tag.
    change.tags = std::move(tags);
  } else if (name == "project") {
    if (value.is_null()) {
      // The outer optional is set around an empty inner one. Assigning std::nullopt directly would
      // empty the outer one, which means the project was not named.
      change.project = std::optional<std::string>();
    } else if (!value.is_string()) {
      return "\"project\" must be a string or null";
    } else if (hasControlCharacter(value.get_ref<const std::string&>())) {
      return std::string("\"project\"") + kControls;
    } else {
      change.project = std::optional<std::string>(value.get<std::string>());
    }
  } else if (name == "confidence") {
    // Written so that NaN fails too.
    const double number = value.is_number() ? value.get<double>() : -1.0;
    // A value that is not a number became -1.0 above, so it fails this range test and shares its
    // message; 0 and 1 themselves pass.
    if (!(number >= 0.0 && number <= 1.0)) return "\"confidence\" must be a number from 0 to 1";
    change.confidence = number;
  } else if (name == "scope") {
    const std::optional<MemoryScope> scope =
        value.is_string() ? parseScope(value.get_ref<const std::string&>()) : std::nullopt;
    if (!scope) return "\"scope\" must be \"private\" or \"shared\"";
    change.scope = scope;
  } else {
    return "unknown member " + dumpJson(json(name)) + "; a change names " + kMembers;
  }
  return {};
}

}  // namespace

void applyChange(Memory& m, const MemoryChange& change) {
  if (change.content) m.content = *change.content;
  if (change.type) m.type = *change.type;
  if (change.tags) m.tags = *change.tags;
  if (change.project) m.project = *change.project;
  if (change.confidence) m.confidence = *change.confidence;
  if (change.scope) m.scope = *change.scope;
}

std::string scopeChangeRefusal(const Memory& m, const MemoryChange& change, const std::optional<std::string>& author) {
  // Naming the scope the memory already has is no change, so anyone may do it. After applyChange
  // the two scopes are equal and this would pass for everybody, so the check belongs before it.
  if (!change.scope || *change.scope == m.scope) return {};
  const std::string& stored = m.author.empty() ? std::string(kOwnerAuthor) : m.author;
  // A caller without an author (nullopt) matches nobody and is refused, even when the stored
  // author is empty.
  if (author && *author == stored) return {};
  return "only its author (" + stored + ") may make this memory " + std::string(scopeName(*change.scope));
}

ParsedChange parseMemoryChange(const json& object, ChangeIdMember id) {
  ParsedChange parsed;
  if (!object.is_object()) {
    parsed.error = std::string("a change must be a JSON object of ") + kMembers;
    return parsed;
  }
  for (const auto& [name, value] : object.items()) {
    if (name == "id" && id == ChangeIdMember::allowed) continue;
    // Clients that fill every member of a schema send null for what they leave alone.
    if (value.is_null() && (name == "content" || name == "type" || name == "tags" || name == "confidence")) continue;
    if (auto error = readMember(name, value, parsed.change); !error.empty()) {
      // Members read before the failing one are already in the change; dropping them keeps an
      // error from travelling with a half-filled change.
      parsed.change = {};
      parsed.error = std::move(error);
      return parsed;
    }
  }
  if (parsed.change.empty()) parsed.error = std::string("the change names none of ") + kMembers;
  return parsed;
}

}  // namespace service
