// File-name patterns: matching one name, and expanding a whole pattern over the file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvseed {

enum class MatchResult { match, noMatch, malformed };

/// Matches `name` against one path element of a pattern: "*", "?", "[...]" with ranges and
/// "^" negation, backslash escapes; bytes compared exactly.
MatchResult matchName(std::string_view pattern, std::string_view name);

/// Expands `pattern` one path element at a time; every folder's names are taken in byte
/// order. Missing or unreadable folders contribute nothing; a malformed pattern gives nothing.
std::vector<std::string> expandPattern(const std::string& pattern);

}  // namespace tolvseed
