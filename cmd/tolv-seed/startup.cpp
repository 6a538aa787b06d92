// The start-up lines: banner, rule line, key rule, dry-run notice and settings.
#include "cmd/tolv-seed/startup.h"

#include <string>

#include "cmd/tolv-seed/build_config.h"
#include "cmd/tolv-seed/output.h"

namespace tolvseed {

// Writes the banner first, then stops with an error and false if the key is empty and this is no
// dry run; otherwise it goes on to the settings and returns true.
bool printStartup(const Options& options, std::FILE* out) {
  writeOut(out, "Tolvane Seed — MCP API Client\n");
  writeOut(out, std::string(55, '=') + "\n");
  if (options.apiKey.empty() && !options.dryRun) {
    writeOut(out, "ERROR: -api-key is required (or use -dry-run)\n");
    writeOut(out, std::string("  Generate one at: ") + kKeyPageURL + "\n");
    return false;
  }
  // Reached with or without a key, which is itself never printed.
  if (options.dryRun) writeOut(out, "[DRY RUN] — no data will be stored\n");
  writeOut(out, "API: " + options.apiURL + "\n");
  writeOut(out, "Server: " + options.server + " | Agent: " + options.agent + "\n");
  return true;
}

}  // namespace tolvseed
