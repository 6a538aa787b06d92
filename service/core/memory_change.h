// A change to a stored memory: which fields it replaces, and reading it from the JSON object a
// client sends (REST's PATCH body, MCP's tolv_update arguments, the page's edit form), under one
// set of rules and messages for every interface.
//
//   ParsedChange parsed = parseMemoryChange(body, ChangeIdMember::refused);
//   if (!parsed.error.empty()) …  // a sentence naming the member, e.g. "\"type\" must be one of …"
//   applyChange(memory, parsed.change);
//
// The rules: every member is optional but at least one must be given (null counts as not given,
// but for "project", where it clears the project); "content" a string that
// is not empty; "type" one of the seven types; "tags" an array of strings without control
// characters, within the tag bounds, repeats folded into the first (a memory's tags are a set);
// "project" a string without control characters, or null to clear it; "confidence" a number
// from 0 to 1; "scope" "private" or "shared". Any other member is refused, so that a misspelt one is not silently dropped.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "service/core/memory.h"

namespace service {

/// What a change replaces; an unset member stays as stored.
struct MemoryChange {
  std::optional<std::string> content;
  std::optional<std::string> type;
  std::optional<std::vector<std::string>> tags;       // replaces the stored tags
  std::optional<std::optional<std::string>> project;  // set to nullopt-inside to clear the project
  std::optional<double> confidence;
  std::optional<MemoryScope> scope;  // only the memory's author may change it

  /// True when the change names no field at all.
  bool empty() const { return !content && !type && !tags && !project && !confidence && !scope; }
};

/// `m` with `change` applied: each field the change names replaced.
void applyChange(Memory& m, const MemoryChange& change);

/// "" when `change` may be made to `m` by `author` (a change of scope is its author's alone),
/// else the sentence that refuses it.
std::string scopeChangeRefusal(const Memory& m, const MemoryChange& change, const std::optional<std::string>& author);

/// Whether the object may also hold the memory's "id" (MCP's tolv_update names the memory in
/// its arguments; REST names it in the path).
enum class ChangeIdMember { refused, allowed };

struct ParsedChange {
  MemoryChange change;
  std::string error;  // empty when `change` is valid; else one sentence, without a full stop
};

/// Reads a change from `object` (which must be a JSON object).
ParsedChange parseMemoryChange(const nlohmann::json& object, ChangeIdMember id);

}  // namespace service
