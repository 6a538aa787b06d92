// The depth-first walk of the code tree that collects CLAUDE.md files.
#pragma once

#include <string>
#include <vector>

namespace tolvseed {

/// Walks `codePath` depth first, entries in byte order, never entering symbolic links nor
/// folders named node_modules, vendor or .claude, nor folders more than three "/" deep.
/// Collects every non-directory named exactly CLAUDE.md. Never fails.
std::vector<std::string> discoverClaudeMdFiles(const std::string& codePath);

}  // namespace tolvseed
