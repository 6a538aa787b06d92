// The start-up lines and the key rule.
#pragma once

#include <cstdio>

#include "cmd/tolv-seed/options.h"

namespace tolvseed {

/// Prints the banner, the rule line and, unless the key rule ends the run, the dry-run
/// notice and the settings lines. Returns false when the key rule ends the run (status 1).
bool printStartup(const Options& options, std::FILE* out);

}  // namespace tolvseed
