// The files of a session's project that tolv-seed would import, found by its discovery rules,
// shaped as it shapes them, and mirrored into the memories: Claude Code's memory folder of the
// project, and, when asked for, the plan documents and CLAUDE.md files below the session's
// folder. A small state file per project remembers each file's size, time and the digest the
// memories hold for it, so that an unchanged file costs a stat, not a read.
#pragma once

#include <string>
#include <vector>

#include "cmd/tolv-seed/passes.h"
#include "cmd/tolv/config.h"
#include "cmd/tolv/memories.h"

namespace tolv {

/// Where a session's project is.
struct ProjectPlace {
  std::string folder;     // Claude Code's folder of the project below ~/.claude/projects
  std::string memoryDir;  // its memory folder
  std::string project;    // the project, named as tolv-seed names a memory folder's
};

/// Claude Code's folder of a session's project: the folder of its transcript when given, else the
/// session's folder `cwd` with every character but a letter or digit turned into "-".
ProjectPlace placeOf(const Config& config, const std::string& cwd, const std::string& transcriptPath);

/// One file to mirror.
struct SourceFile {
  std::string file;  // its path on this machine
  tolvseed::PassKind kind = tolvseed::PassKind::memory;
  std::string identityPath;  // below its root: ~/.claude/projects for memory files, ~/Code for the others
};

/// The project's memory files, and with `wide` its plan documents and CLAUDE.md files below `cwd`.
std::vector<SourceFile> projectFiles(const Config& config, const ProjectPlace& place, const std::string& cwd, bool wide);

/// The mirror of `file` holding `bytes`: its sections as tolv-seed shapes them.
service::MirrorFile shapeFile(const Config& config, const SourceFile& file, const std::string& bytes);

/// What a mirror of a project did.
struct MirrorReport {
  int files = 0;      // looked at
  int unchanged = 0;  // by their size and time, not read
  int sent = 0;       // mirrored
  int added = 0, updated = 0, retired = 0;
  int merged = 0;  // copies of a new text another program stored, folded into the section's memory
  std::string error;  // empty when every file that changed was mirrored
};

/// Mirrors the files of the project that changed since the last mirror (with `wide`, the plan
/// documents and CLAUDE.md files too); a file gone since is mirrored empty, its memories retired.
MirrorReport mirrorProject(Memories& memories, const Config& config, const ProjectPlace& place, const std::string& cwd,
                           bool wide, Deadline deadline);

/// Every file tolv-seed would import from this home (every project's memory folder, the plan
/// documents and the CLAUDE.md files of the code root).
std::vector<SourceFile> homeFiles(const Config& config);

/// Mirrors those of `files` that changed since the last mirror recorded in the state `stateName`
/// (and the files it holds that are gone, empty).
MirrorReport mirrorSourceFiles(Memories& memories, const Config& config, const std::string& stateName,
                               std::vector<SourceFile> files, Deadline deadline);

}  // namespace tolv
