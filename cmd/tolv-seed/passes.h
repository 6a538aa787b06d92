// The import passes and the summary.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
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

/// How a pass shapes the sections of one file: what the importer stores for each.
struct SourceRule {
  std::string_view sourceKind;  // "memory", "plans", "claude-md": the tag "source:KIND"
  std::string project;          // by the pass's project rule, from the file's path
  std::string tagFileName;      // the file-name tag's source (MEMORY and CLAUDE give none)
  std::string_view fixedType;   // the type of every section; empty: chosen by keywords
  double confidence = 0;
};

/// The rule of `kind` for the file at `path`.
SourceRule sourceRuleOf(PassKind kind, std::string_view path);

/// One section as the importer stores it.
struct ShapedSection {
  std::string type;  // drawn by keywords (shaping::inferType) unless the rule fixes it
  std::vector<std::string> tags;
  std::string content;  // heading, an empty line and the text, limited to maxChars (shaping::truncate)
};

/// Section steps 1 to 3 of the import: the type, the tags and the limited text of one section.
ShapedSection shapeSection(const SourceRule& rule, std::string_view heading, std::string_view content,
                           std::int64_t maxChars);

/// Prints the pass header and runs the per-section steps over `files`.
void runPass(PassKind kind, const std::vector<std::string>& files, const Options& options,
             const client::RememberFn& remember, Counters* counters, std::FILE* out);

/// Prints the blank line, the rule line and the summary line.
void printSummary(const Counters& counters, bool dryRun, std::FILE* out);

}  // namespace tolvseed
