// Discovery of the three kinds of source file.
#pragma once

#include <string>
#include <vector>

#include "cmd/tolv-seed/options.h"

namespace tolvseed {

/// The memory files: memory-path (or HOME/.claude/projects/*/memory) joined with "*.md".
std::vector<std::string> discoverMemoryFiles(const Options& options, const std::string& home);

/// The plan files of the four plan patterns, concatenated, duplicates kept.
std::vector<std::string> discoverPlanFiles(const Options& options, const std::string& home);

/// The code root: code-path, or HOME/Code.
std::string codeRoot(const Options& options, const std::string& home);

}  // namespace tolvseed
