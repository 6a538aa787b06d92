// The help listing as a user sees it, written out once for the unit and end-to-end tests.
#pragma once

#include <string>

#include "cmd/tolv-seed/build_config.h"

namespace testsupport {

/// The exact bytes of the help listing for a program invoked as `argv0`.
inline std::string expectedHelpListing(const std::string& argv0) {
  return "Usage of " + argv0 +
         ":\n"
         "  -agent string\n"
         "    \tAgent ID for attribution (default \"vessim\")\n"
         "  -api string\n"
         "    \tMCP API base URL (default \"" +
         tolvseed::kDefaultApiURL +
         "\")\n"
         "  -api-key string\n"
         "    \tMCP API key (Bearer token)\n"
         "  -claude-md\n"
         "    \tAlso import CLAUDE.md files\n"
         "  -code-path string\n"
         "    \tOverride code root for CLAUDE.md scan (default: ~/Code)\n"
         "  -dry-run\n"
         "    \tPreview without storing\n"
         "  -max-chars int\n"
         "    \tMax chars per section (embeddinggemma limit ~4000) (default 3800)\n"
         "  -memory-path string\n"
         "    \tOverride memory scan path (default: ~/.claude/projects/*/memory/)\n"
         "  -plan-path string\n"
         "    \tOverride plan scan path (default: ~/Code/*/docs/plans/)\n"
         "  -plans\n"
         "    \tAlso import plan documents\n"
         "  -server string\n"
         "    \tMCP server ID (default \"dunmere-agent\")\n";
}

}  // namespace testsupport
