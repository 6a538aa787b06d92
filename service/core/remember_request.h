// The remember request document: reading it and checking every member the service relies on.
//
//   {"server":"…","tool":"tolv_remember",
//    "arguments":{"content":"…","type":"plan","tags":["…"],"confidence":0.6,"project":"…",
//                 "scope":"private"}}
//
// `parseRememberRequest` either yields the memory to store or one sentence saying what is wrong
// with the document. Members not named above are ignored.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/core/caller.h"
#include "service/core/memory.h"

namespace service {

/// The tool a remember document names, over REST and MCP alike.
inline constexpr std::string_view kRememberTool = "tolv_remember";

/// The scope a remember asks for (its "scope" member): none named, the caller's own default
/// ("default"), or one of the two.
enum class ScopeRequest { unnamed, callerDefault, shared, private_ };

/// "shared", "private" or "default" as a ScopeRequest; nothing for any other text.
std::optional<ScopeRequest> parseScopeRequest(std::string_view text);
/// The text parseScopeRequest reads back ("" for unnamed).
std::string_view scopeRequestName(ScopeRequest asked);

/// The scope a memory `caller` remembers is stored with: `asked`, or when it names none what
/// `unnamed` says (the route's rule), a default being the caller's own.
MemoryScope resolveScope(ScopeRequest asked, const Caller& caller, ScopeRequest unnamed = ScopeRequest::callerDefault);

/// The outcome of reading a request document.
struct ParsedRequest {
  Memory memory;
  ScopeRequest scope = ScopeRequest::unnamed;  // what "scope" asked for (resolveScope decides)
  std::string error;                           // empty when `memory` is valid
};

/// Reads and checks a request body. A document as clients send it is read in one pass straight
/// into the memory; any other (one refused, or with members or forms that pass rarely) is read
/// by parseRememberRequestFully, whose outcome this always is.
ParsedRequest parseRememberRequest(std::string_view body);

/// The same through a tree of the whole document: what parseRememberRequest must agree with.
ParsedRequest parseRememberRequestFully(std::string_view body);

/// Checks the arguments object of a remember tool call: the members of the document's
/// "arguments" under the same rules, except that "tags" (default []) and "confidence" (default
/// limits::kDefaultConfidence) may be left out, plus an optional string "server"
/// (`defaultServer` when absent). Messages name the members without a prefix, e.g.
/// "\"content\" is missing".
ParsedRequest parseRememberArguments(const nlohmann::json& arguments, std::string_view defaultServer);

/// True when `text` holds a control character: C0 (line breaks and tabs included), DEL, C1, or
/// the Unicode line and paragraph separators. A project, tag or server holding one is refused.
bool hasControlCharacter(std::string_view text);

/// "" when a memory may carry `tags` (limits::kMemoryTags, limits::kMemoryTagBytes), else the
/// end of a sentence saying why not ("must hold at most 256 tags; got 300").
std::string checkTagBounds(const std::vector<std::string>& tags);

}  // namespace service
