#include "cmd/tolv/project_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "cmd/tolv-seed/discovery.h"
#include "cmd/tolv-seed/options.h"
#include "cmd/tolv-seed/paths.h"
#include "cmd/tolv-seed/projects.h"
#include "cmd/tolv-seed/walk.h"
#include "shaping/infer_type.h"
#include "shaping/sections.h"

namespace tolv {

namespace {

using nlohmann::json;

const char* kindName(tolvseed::PassKind kind) {
  switch (kind) {
    case tolvseed::PassKind::plans: return "plans";
    case tolvseed::PassKind::claudeMd: return "claude-md";
    case tolvseed::PassKind::memory: break;
  }
  return "memory";
}

std::optional<tolvseed::PassKind> kindOf(const std::string& name) {
  if (name == "memory") return tolvseed::PassKind::memory;
  if (name == "plans") return tolvseed::PassKind::plans;
  if (name == "claude-md") return tolvseed::PassKind::claudeMd;
  return std::nullopt;
}

// `path` below `root`, or empty when it is not below it.
std::string below(const std::string& path, const std::string& root) {
  if (root.empty() || path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 ||
      path[root.size()] != '/') {
    return {};
  }
  return path.substr(root.size() + 1);
}

std::string identityPathOf(const Config& config, tolvseed::PassKind kind, const std::string& file) {
  if (kind == tolvseed::PassKind::memory) {
    if (auto path = below(file, config.home + "/.claude/projects"); !path.empty()) return path;
  } else if (auto path = below(file, config.codeRoot); !path.empty()) {
    return path;
  }
  if (auto path = below(file, config.home); !path.empty()) return path;
  std::string path = file;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  return path;
}

// Every type the keyword walk can give a section (the importer draws one of them).
std::vector<std::string> possibleTypes(std::string_view heading, std::string_view content) {
  std::set<std::string> types;
  for (int row = 1; row <= 6; ++row) types.insert(std::string(shaping::inferTypeFromRow(heading, content, row)));
  return {types.begin(), types.end()};
}

// The state of one project's mirror: for each file its size, time and the digest the memories
// hold for it, and which memories they are (the target: the configured service or file).
struct FileState {
  std::int64_t size = -1;
  std::int64_t mtime = 0;  // nanoseconds
  std::string base;
  std::string kind;
  std::string identityPath;
};

struct State {
  std::string target;
  std::map<std::string, FileState> files;
};

State readState(const std::string& path, const std::string& target) {
  State state;
  state.target = target;
  std::ifstream in(path);
  if (!in) return state;
  const json document = json::parse(in, nullptr, false);
  if (!document.is_object() || document.value("target", "") != target) return state;
  const json files = document.value("files", json::object());
  if (!files.is_object()) return state;
  for (const auto& [file, item] : files.items()) {
    if (!item.is_object()) continue;
    FileState s;
    s.size = item.value("size", std::int64_t{-1});
    s.mtime = item.value("mtime", std::int64_t{0});
    s.base = item.value("base", "");
    s.kind = item.value("kind", "memory");
    s.identityPath = item.value("path", "");
    state.files[file] = std::move(s);
  }
  return state;
}

// Writes the state anew (a file of its own, renamed over the old one).
void writeState(const std::string& path, const State& state) {
  json files = json::object();
  for (const auto& [file, s] : state.files) {
    files[file] = {{"size", s.size}, {"mtime", s.mtime}, {"base", s.base}, {"kind", s.kind}, {"path", s.identityPath}};
  }
  const std::string text = json{{"target", state.target}, {"files", std::move(files)}}.dump() + "\n";
  makeFolders(path.substr(0, path.rfind('/')));
  const std::string temporary = path + ".new" + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
}

struct Stat {
  bool exists = false;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
};

Stat statOf(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return {true, static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// One request's worth of content at most: below the service's body limit with room for JSON.
constexpr std::size_t kBatchBytes = 700 * 1024;

struct Pending {
  std::string file;
  Stat stat;
  service::MirrorFile mirror;
  std::size_t bytes = 0;
};

}  // namespace

ProjectPlace placeOf(const Config& config, const std::string& cwd, const std::string& transcriptPath) {
  ProjectPlace place;
  const std::string projects = config.home + "/.claude/projects";
  const std::string fromTranscript = below(transcriptPath, projects);
  if (!fromTranscript.empty() && fromTranscript.find('/') != std::string::npos) {
    place.folder = fromTranscript.substr(0, fromTranscript.find('/'));
  } else {
    for (const char c : cwd) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      place.folder += keep ? c : '-';
    }
  }
  place.memoryDir = projects + "/" + place.folder + "/memory";
  place.project = tolvseed::extractProject(place.memoryDir + "/");
  return place;
}

std::vector<SourceFile> projectFiles(const Config& config, const ProjectPlace& place, const std::string& cwd,
                                     bool wide) {
  std::vector<SourceFile> files;
  tolvseed::Options options;
  options.memoryPath = place.memoryDir;
  for (const auto& file : tolvseed::discoverMemoryFiles(options, config.home)) {
    files.push_back({file, tolvseed::PassKind::memory, identityPathOf(config, tolvseed::PassKind::memory, file)});
  }
  if (!wide || cwd.empty() || cwd == "/") return files;
  std::set<std::string> seen;
  const auto take = [&](const std::string& file, tolvseed::PassKind kind) {
    if (below(file, cwd).empty() || !seen.insert(file).second) return;
    files.push_back({file, kind, identityPathOf(config, kind, file)});
  };
  options.memoryPath.clear();
  for (const auto& file : tolvseed::discoverPlanFiles(options, config.home)) take(file, tolvseed::PassKind::plans);
  for (const auto& file : tolvseed::discoverClaudeMdFiles(config.codeRoot)) take(file, tolvseed::PassKind::claudeMd);
  return files;
}

service::MirrorFile shapeFile(const Config& config, const SourceFile& file, const std::string& bytes) {
  const tolvseed::SourceRule rule = tolvseed::sourceRuleOf(file.kind, file.file);
  const std::int64_t maxChars = tolvseed::Options{}.maxChars;
  service::MirrorFile mirror;
  mirror.server = config.server;
  mirror.kind = kindName(file.kind);
  mirror.project = rule.project;
  mirror.path = file.identityPath;
  mirror.tags = tolvseed::shapeSection(rule, "", "", maxChars).tags;
  shaping::forEachSection(bytes, tolvseed::baseName(file.file), [&](std::string_view heading, std::string_view text) {
    tolvseed::ShapedSection shaped = tolvseed::shapeSection(rule, heading, text, maxChars);
    service::MirrorSection section;
    section.heading = std::string(heading);
    section.content = std::move(shaped.content);
    section.type = std::move(shaped.type);
    if (rule.fixedType.empty()) section.types = possibleTypes(heading, text);
    section.tags = std::move(shaped.tags);
    section.confidence = rule.confidence;
    mirror.sections.push_back(std::move(section));
  });
  return mirror;
}

MirrorReport mirrorProject(Memories& memories, const Config& config, const ProjectPlace& place, const std::string& cwd,
                           bool wide, Deadline deadline) {
  return mirrorSourceFiles(memories, config, place.folder, projectFiles(config, place, cwd, wide), deadline);
}

std::vector<SourceFile> homeFiles(const Config& config) {
  std::vector<SourceFile> files;
  const tolvseed::Options options;
  const auto add = [&](const std::vector<std::string>& found, tolvseed::PassKind kind) {
    std::set<std::string> seen;
    for (const auto& file : found) {
      if (seen.insert(file).second) files.push_back({file, kind, identityPathOf(config, kind, file)});
    }
  };
  add(tolvseed::discoverMemoryFiles(options, config.home), tolvseed::PassKind::memory);
  add(tolvseed::discoverPlanFiles(options, config.home), tolvseed::PassKind::plans);
  add(tolvseed::discoverClaudeMdFiles(config.codeRoot), tolvseed::PassKind::claudeMd);
  return files;
}

MirrorReport mirrorSourceFiles(Memories& memories, const Config& config, const std::string& stateName,
                               std::vector<SourceFile> files, Deadline deadline) {
  MirrorReport report;
  const std::string path = config.stateDir + "/mirror/" + stateName + ".json";
  State state = readState(path, config.target());
  std::set<std::string> found;
  for (const auto& f : files) found.insert(f.file);
  // Files mirrored before that discovery did not look for this time (plans and CLAUDE.md files
  // on a narrow mirror), or that are gone.
  for (const auto& [file, s] : state.files) {
    if (found.count(file) > 0) continue;
    const auto kind = kindOf(s.kind);
    if (!kind) continue;
    files.push_back({file, *kind, s.identityPath});
  }

  std::vector<Pending> pending;
  for (const auto& f : files) {
    ++report.files;
    const Stat st = statOf(f.file);
    const auto known = state.files.find(f.file);
    if (known != state.files.end() && st.exists && known->second.size == st.size && known->second.mtime == st.mtime) {
      ++report.unchanged;
      continue;
    }
    if (!st.exists && known == state.files.end()) continue;
    std::string bytes;
    if (st.exists && !shaping::readWholeFile(f.file, &bytes)) continue;
    Pending p{f.file, st, shapeFile(config, f, bytes), bytes.size()};
    if (known != state.files.end()) p.mirror.base = known->second.base;
    if (known == state.files.end()) p.mirror.base = "";
    if (!service::checkMirrorFile(p.mirror).empty()) continue;  // a path the memories cannot hold
    pending.push_back(std::move(p));
  }

  std::size_t next = 0;
  while (next < pending.size()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      report.error = "the deadline passed with " + std::to_string(pending.size() - next) + " files left to mirror";
      break;
    }
    std::vector<service::MirrorFile> batch;
    std::size_t bytes = 0;
    std::size_t end = next;
    while (end < pending.size() && (batch.empty() || bytes + pending[end].bytes <= kBatchBytes)) {
      bytes += pending[end].bytes;
      batch.push_back(pending[end].mirror);
      ++end;
    }
    service::MirrorResult result;
    Failure failure = memories.mirror(batch, result);
    // A base the memories do not hold (another session mirrored the file, or the state was
    // lost): the file is what it is now, so it is sent again on what they hold.
    for (std::size_t tries = 0; !failure.empty() && failure.status == 409 && tries < batch.size(); ++tries) {
      if (result.conflictFile >= batch.size()) break;
      batch[result.conflictFile].base = failure.current;
      pending[next + result.conflictFile].mirror.base = failure.current;
      failure = memories.mirror(batch, result);
    }
    if (!failure.empty()) {
      report.error = failure.message;
      break;
    }
    for (std::size_t i = 0; i < result.files.size() && next + i < end; ++i) {
      const Pending& p = pending[next + i];
      const service::MirrorFileResult& r = result.files[i];
      ++report.sent;
      report.added += static_cast<int>(r.added.size());
      report.updated += static_cast<int>(r.updated.size());
      report.retired += static_cast<int>(r.retired.size());
      report.merged += static_cast<int>(r.merged.size());
      if (!p.stat.exists) {
        state.files.erase(p.file);
        continue;
      }
      state.files[p.file] = {p.stat.size, p.stat.mtime, r.digest, p.mirror.kind, p.mirror.path};
    }
    next = end;
  }
  if (report.sent > 0 || !state.files.empty()) writeState(path, state);
  return report;
}

}  // namespace tolv
