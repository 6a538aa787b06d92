// The import passes and the summary: the per-section steps, written once and driven by the
// values of each pass.
#include "cmd/tolv-seed/passes.h"

#include <cstdint>
#include <new>
#include <string_view>

#include "cmd/tolv-seed/output.h"
#include "cmd/tolv-seed/paths.h"
#include "cmd/tolv-seed/projects.h"
#include "shaping/infer_type.h"
#include "shaping/sections.h"
#include "shaping/tags.h"
#include "shaping/truncate.h"

namespace tolvseed {
namespace {

/// What differs between the three passes. Line formats name their fields in braces:
/// {project}, {file}, {heading}, {type}, {chars} and {error}.
struct PassValues {
  std::string_view sourceKind;
  std::string (*projectRule)(std::string_view path);
  /// The tag file name used for every file; empty: the file's own name less ".md".
  std::string_view fixedTagFileName;
  /// The memory type of every section; empty: chosen by keywords.
  std::string_view fixedMemType;
  double confidence;
  std::string_view header;
  /// The line printed for a file without sections; empty: nothing is printed.
  std::string_view skipLine;
  std::string_view dryRunLine;
  std::string_view failureLine;
  std::string_view successLine;
};

constexpr PassValues kMemoryPass{
    "memory",
    extractProject,
    "",
    "",
    0.8,
    "\n--- Memory Files ---\n",
    "  skip {project}/{file} (no sections)\n",
    "  [DRY] {project}/{file} :: {heading} ({type}) \u2014 {chars} chars\n",
    "  FAIL {project}/{file} :: {heading} \u2014 {error}\n",
    "  ok   {project}/{file} :: {heading} ({type})\n",
};

constexpr PassValues kPlanPass{
    "plans",
    extractProjectFromPlan,
    "",
    "plan",
    0.6,
    "\n--- Plan Documents ---\n",
    "",
    "  [DRY] {project} :: {file} / {heading} (plan) \u2014 {chars} chars\n",
    "  FAIL {project} :: {file} / {heading} \u2014 {error}\n",
    "  ok   {project} :: {file} / {heading} (plan)\n",
};

constexpr PassValues kClaudeMdPass{
    "claude-md",
    extractProjectFromClaudeMd,
    "CLAUDE",
    "convention",
    0.9,
    "\n--- CLAUDE.md Files ---\n",
    "",
    "  [DRY] {project} :: CLAUDE.md / {heading} (convention) \u2014 {chars} chars\n",
    "  FAIL {project} :: CLAUDE.md / {heading} \u2014 {error}\n",
    "  ok   {project} :: CLAUDE.md / {heading} (convention)\n",
};

const PassValues& valuesOf(PassKind kind) {
  switch (kind) {
    case PassKind::plans: return kPlanPass;
    case PassKind::claudeMd: return kClaudeMdPass;
    case PassKind::memory: break;
  }
  return kMemoryPass;
}

/// The fields a line may name.
struct LineFields {
  std::string_view project;
  std::string_view file;
  std::string_view heading;
  std::string_view type;
  std::string_view chars;
  std::string_view error;
};

// Written by hand: the fields are byte texts that may hold anything (even NUL bytes or
// braces), so they are inserted as they are and the inserted text is never scanned again.
std::string formatLine(std::string_view format, const LineFields& f) {
  static constexpr struct {
    std::string_view name;
    std::string_view LineFields::*field;
  } kFields[] = {
      {"{project}", &LineFields::project}, {"{file}", &LineFields::file},   {"{heading}", &LineFields::heading},
      {"{type}", &LineFields::type},       {"{chars}", &LineFields::chars}, {"{error}", &LineFields::error},
  };
  std::string line;
  std::size_t i = 0;
  while (i < format.size()) {
    bool replaced = false;
    if (format[i] == '{') {
      for (const auto& entry : kFields) {
        if (format.substr(i, entry.name.size()) == entry.name) {
          line += f.*entry.field;
          i += entry.name.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) line += format[i++];
  }
  return line;
}

/// The last element of `path` with one trailing ".md" removed.
std::string fileNameOf(std::string_view path) {
  std::string_view name = baseName(path);
  constexpr std::string_view kSuffix = ".md";
  if (name.size() >= kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix) {
    name.remove_suffix(kSuffix.size());
  }
  return std::string(name);
}

/// The text of a section, heading, an empty line and content, as far as `truncate` with
/// `maxLen` looks at it: the first maxLen bytes and one more when there are more. The result
/// of the cut is the same as for the whole text, and a huge section is never copied whole.
std::string sectionText(std::string_view heading, std::string_view content, std::int64_t maxLen) {
  constexpr std::string_view kJoint = "\n\n";
  const std::size_t total = heading.size() + kJoint.size() + content.size();
  const std::uint64_t wanted = maxLen < 0 ? 1 : static_cast<std::uint64_t>(maxLen) + 1;
  std::size_t room = wanted < total ? static_cast<std::size_t>(wanted) : total;
  std::string text;
  text.reserve(room);
  for (const std::string_view part : {heading, kJoint, content}) {
    const std::size_t n = part.size() < room ? part.size() : room;
    text.append(part.substr(0, n));
    room -= n;
  }
  return text;
}

/// Section steps 1 to 7 for one section of a file.
void importSection(const PassValues& pass, std::string_view heading, std::string_view content,
                   const SourceRule& rule, const std::string& filename, const Options& options,
                   const client::RememberFn& remember, Counters* counters, std::FILE* out) {
  const ShapedSection shaped = shapeSection(rule, heading, content, options.maxChars);
  const std::string& project = rule.project;
  const std::string& memType = shaped.type;
  const std::vector<std::string>& tags = shaped.tags;
  const std::string& limited = shaped.content;

  LineFields fields{project, filename, heading, memType, {}, {}};
  if (options.dryRun) {
    const std::string chars = std::to_string(limited.size());
    fields.chars = chars;
    writeOut(out, formatLine(pass.dryRunLine, fields));
    ++counters->imported;
    return;
  }

  const client::RememberResult failure = remember(limited, memType, tags, project, pass.confidence);
  if (failure) {
    fields.error = *failure;
    writeOut(out, formatLine(pass.failureLine, fields));
    ++counters->errors;
  } else {
    writeOut(out, formatLine(pass.successLine, fields));
    ++counters->imported;
  }
}

SourceRule ruleOf(const PassValues& pass, std::string_view path) {
  SourceRule rule;
  rule.sourceKind = pass.sourceKind;
  rule.project = pass.projectRule(path);
  rule.tagFileName = pass.fixedTagFileName.empty() ? fileNameOf(path) : std::string(pass.fixedTagFileName);
  rule.fixedType = pass.fixedMemType;
  rule.confidence = pass.confidence;
  return rule;
}

/// File steps a to d for one file, then the section steps for each of its sections.
void importFile(const PassValues& pass, const std::string& path, const Options& options,
                const client::RememberFn& remember, Counters* counters, std::FILE* out) {
  const SourceRule rule = ruleOf(pass, path);
  const std::string& project = rule.project;
  const std::string filename = fileNameOf(path);

  // The sections are taken one at a time from the file's bytes, so a large file is held in
  // memory once; a file too large to hold at all counts as unreadable.
  std::string bytes;
  bool readable = false;
  try {
    readable = shaping::readWholeFile(path, &bytes);
  } catch (const std::bad_alloc&) {
    readable = false;
  }
  std::size_t sections = 0;
  if (readable && !bytes.empty()) {
    sections = shaping::forEachSection(bytes, baseName(path), [&](std::string_view heading, std::string_view content) {
      importSection(pass, heading, content, rule, filename, options, remember, counters, out);
    });
  }

  if (sections == 0) {
    if (!pass.skipLine.empty()) {
      writeOut(out, formatLine(pass.skipLine, {project, filename, {}, {}, {}, {}}));
    }
    ++counters->skipped;
  }
}

}  // namespace

SourceRule sourceRuleOf(PassKind kind, std::string_view path) { return ruleOf(valuesOf(kind), path); }

ShapedSection shapeSection(const SourceRule& rule, std::string_view heading, std::string_view content,
                           std::int64_t maxChars) {
  ShapedSection shaped;
  shaped.type = rule.fixedType.empty() ? std::string(shaping::inferType(heading, content)) : std::string(rule.fixedType);
  shaped.tags = shaping::buildTags(rule.tagFileName, rule.sourceKind, rule.project);
  shaped.content = shaping::truncate(sectionText(heading, content, maxChars), maxChars);
  return shaped;
}

void runPass(PassKind kind, const std::vector<std::string>& files, const Options& options,
             const client::RememberFn& remember, Counters* counters, std::FILE* out) {
  const PassValues& pass = valuesOf(kind);
  writeOut(out, pass.header);
  for (const std::string& path : files) importFile(pass, path, options, remember, counters, out);
}

void printSummary(const Counters& counters, bool dryRun, std::FILE* out) {
  writeOut(out, "\n" + std::string(55, '=') + "\n");
  writeOut(out, std::string(dryRun ? "[DRY RUN] " : "") + "Imported: " + std::to_string(counters.imported) +
                    " | Skipped: " + std::to_string(counters.skipped) +
                    " | Errors: " + std::to_string(counters.errors) + "\n");
}

}  // namespace tolvseed
