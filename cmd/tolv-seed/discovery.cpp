// Discovery of the three kinds of source file.
#include "cmd/tolv-seed/discovery.h"

#include <iterator>

#include "cmd/tolv-seed/glob.h"
#include "cmd/tolv-seed/paths.h"

namespace tolvseed {

// Turns the options and the home folder into glob patterns and lets expandPattern search the disk
// with them. A path option replaces the default folder, and the file patterns are still joined
// below it, so the option may hold wildcards itself. The code root is returned as a plain path,
// without any expansion.
std::vector<std::string> discoverMemoryFiles(const Options& options, const std::string& home) {
  const std::string folders = options.memoryPath.empty() ? joinPath({home, ".claude", "projects", "*", "memory"})
                                                         : options.memoryPath;
  return expandPattern(joinPath({folders, "*.md"}));
}

std::vector<std::string> discoverPlanFiles(const Options& options, const std::string& home) {
  const std::string base = options.planPath.empty() ? joinPath({home, "Code", "*", "docs", "plans"}) : options.planPath;
  // planPath moves just the first two patterns; the two below Code/tarnby are searched under home
  // even when it is set.
  const std::string patterns[] = {
      joinPath({base, "*.md"}),
      joinPath({base, "*", "*.md"}),
      joinPath({home, "Code", "tarnby", "*", "docs", "plans", "*.md"}),
      joinPath({home, "Code", "tarnby", "*", "docs", "plans", "*", "*.md"}),
  };
  // Concatenated as they are: a file that two patterns match is listed twice.
  std::vector<std::string> files;
  for (const std::string& pattern : patterns) {
    std::vector<std::string> matched = expandPattern(pattern);
    files.insert(files.end(), std::make_move_iterator(matched.begin()), std::make_move_iterator(matched.end()));
  }
  return files;
}

std::string codeRoot(const Options& options, const std::string& home) {
  return options.codePath.empty() ? joinPath({home, "Code"}) : options.codePath;
}

}  // namespace tolvseed
