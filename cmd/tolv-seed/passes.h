// The import passes and the summary.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "client/remember.h"
#include "cmd/tolv-seed/options.h"

namespace tolvseed {

/// Counters shared by the three passes.
struct Counters {
  std::int64_t imported = 0;
  std::int64_t skipped = 0;
  std::int64_t errors = 0;
};

enum class PassKind { memory, plans, claudeMd };

/// Prints the pass header and runs the per-section steps over `files`.
void runPass(PassKind kind, const std::vector<std::string>& files, const Options& options,
             const client::RememberFn& remember, Counters* counters, std::FILE* out);

/// Prints the blank line, the rule line and the summary line.
void printSummary(const Counters& counters, bool dryRun, std::FILE* out);

}  // namespace tolvseed
