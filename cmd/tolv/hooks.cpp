#include "cmd/tolv/hooks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "cmd/tolv/project_files.h"
#include "cmd/tolv/relevance.h"
#include "service/core/clock.h"
#include "service/core/text.h"

namespace tolv {

namespace {

using nlohmann::json;

constexpr std::size_t kLogBytes = 256 * 1024;

std::string headingOf(const std::string& content) { return content.substr(0, content.find('\n')); }

// The text under a memory's heading, on one line, cut to `bytes`.
std::string gistOf(const std::string& content, std::size_t bytes) {
  const std::size_t feed = content.find('\n');
  std::string body = feed == std::string::npos ? std::string() : content.substr(feed + 1);
  std::string line;
  bool blank = true;
  for (const char c : body) {
    const bool space = c == '\n' || c == '\r' || c == '\t' || c == ' ';
    if (space) {
      if (!blank) line += ' ';
      blank = true;
    } else {
      line += c;
      blank = false;
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (line.size() <= bytes) return line;
  return std::string(service::cutUtf8(line, bytes)) + "\xE2\x80\xA6";
}

std::string dayOf(const service::StoredMemory& row) {
  const std::string& at = row.updatedAt.empty() ? row.storedAt : row.updatedAt;
  return at.substr(0, 10);
}

// The newest memories of `project` of `types`, merged newest first.
service::StoreError newestOf(Memories& memories, const std::string& project, std::initializer_list<const char*> types,
                             std::vector<service::StoredMemory>& out, std::string& error) {
  for (const char* type : types) {
    service::ListFilter filter;
    filter.project = project;
    filter.type = type;
    filter.limit = 25;
    filter.contentBytesEach = 600;
    std::vector<service::StoredMemory> rows;
    if (Failure f = memories.list(filter, rows); !f.empty()) {
      error = f.message;
      return {service::StoreCode::failed, f.message};
    }
    out.insert(out.end(), rows.begin(), rows.end());
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.updatedAt != b.updatedAt ? a.updatedAt > b.updatedAt : a.id > b.id;
  });
  return {};
}

std::string eventOf(const json& input, const std::string& fallback) {
  const auto it = input.find("hook_event_name");
  return it != input.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::string stringOf(const json& input, const char* name) {
  const auto it = input.find(name);
  return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string projectBrief(Memories& memories, const std::string& project, std::size_t budget, std::string& error) {
  if (budget == 0 || project.empty() || project == "unknown") return {};
  std::vector<service::StoredMemory> ground;
  std::vector<service::StoredMemory> recent;
  if (!newestOf(memories, project, {"convention", "architecture"}, ground, error).empty()) return {};
  if (!newestOf(memories, project, {"decision", "bug"}, recent, error).empty()) return {};
  if (ground.empty() && recent.empty()) return {};
  std::string text = "Memories of the project " + project +
                     " (tolv): conventions and architecture, then the newest decisions and bugs. Each names its"
                     " memory:// resource; read one whole with tolv_recall or as that resource.\n";
  if (text.size() >= budget) return {};
  bool full = false;
  for (const auto* group : {&ground, &recent}) {
    for (const auto& row : *group) {
      const std::string head = "- [" + row.memory.type + "] " + headingOf(row.memory.content) + " (memory://" +
                               std::to_string(row.id) + ", updated " + dayOf(row) + ")";
      const std::string gist = gistOf(row.memory.content, 200);
      std::string item = head + (gist.empty() ? "" : ": " + gist) + "\n";
      if (text.size() + item.size() > budget) {
        // The item without its gist, when that fits.
        item = head + "\n";
        if (text.size() + item.size() > budget) {
          full = true;
          break;
        }
      }
      text += item;
    }
    if (full) break;
  }
  return text;
}

std::string promptContext(Memories& memories, const Config& config, const std::string& prompt, std::string& error) {
  if (config.recallCount <= 0 || config.recallChars == 0 || promptWords(prompt).empty()) return {};
  service::SearchFilter filter;
  filter.query = std::string(service::cutUtf8(prompt, 4000));
  filter.limit = 10;
  std::vector<Hit> hits;
  if (Failure f = memories.recall(filter, hits); !f.empty()) {
    error = f.message;
    return {};
  }
  const std::vector<Hit> kept = relevantHits(prompt, std::move(hits), config.minCoverage, config.recallCount);
  if (kept.empty()) return {};
  std::string text = "Memories tolv recalled for this prompt (memory://ID names each; read one whole as that "
                     "resource):\n";
  if (text.size() >= config.recallChars) return {};
  const std::size_t share = (config.recallChars - text.size()) / kept.size();
  for (const auto& hit : kept) {
    const service::StoredMemory& row = hit.row;
    std::string head = "\nmemory://" + std::to_string(row.id) + " \xC2\xB7 " + row.memory.type +
                       (row.memory.project ? " \xC2\xB7 project " + *row.memory.project : "") + " \xC2\xB7 updated " +
                       dayOf(row) + "\n";
    if (head.size() + 8 > share) continue;
    std::string body = row.memory.content;
    if (head.size() + body.size() + 1 > share) {
      body = std::string(service::cutUtf8(body, share - head.size() - 4)) + "\xE2\x80\xA6";
    }
    text += head + body + "\n";
  }
  return text;
}

HookOutcome runHook(const std::string& event, const std::string& input, const Config& config, Deadline deadline) {
  HookOutcome outcome;
  const json document = json::parse(input, nullptr, false);
  if (!document.is_object()) {
    outcome.failure = "the hook's input is not a JSON object";
    return outcome;
  }
  const std::string named = eventOf(document, event);
  const std::string cwd = stringOf(document, "cwd");
  const ProjectPlace place = placeOf(config, cwd, stringOf(document, "transcript_path"));
  const bool mirrors = named == "PreCompact" || named == "Stop" || named == "SessionEnd";
  if (named != "SessionStart" && named != "UserPromptSubmit" && !mirrors) {
    outcome.failure = "no such hook event: " + named;
    return outcome;
  }
  if (cwd.empty() || cwd.front() != '/') {
    outcome.failure = "the hook's input names no folder (\"cwd\")";
    return outcome;
  }
  std::string error;
  std::unique_ptr<Memories> memories = openMemories(config, mirrors ? Access::write : Access::read, deadline, error);
  if (!memories) {
    outcome.failure = error;
    return outcome;
  }
  if (named == "SessionStart") {
    outcome.context = projectBrief(*memories, place.project, config.briefChars, error);
  } else if (named == "UserPromptSubmit") {
    outcome.context = promptContext(*memories, config, stringOf(document, "prompt"), error);
  } else {
    const MirrorReport report = mirrorProject(*memories, config, place, cwd, named != "Stop", deadline);
    error = report.error;
  }
  if (!error.empty()) {
    outcome.context.clear();
    outcome.failure = error;
  }
  return outcome;
}

std::string hookAnswer(const std::string& event, const std::string& context) {
  if (context.empty()) return {};
  return json{{"hookSpecificOutput", {{"hookEventName", event}, {"additionalContext", context}}}}.dump() + "\n";
}

void logHookFailure(const Config& config, const std::string& event, const std::string& message) {
  makeFolders(config.stateDir);
  const std::string path = config.stateDir + "/hooks.log";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) > kLogBytes) {
    std::rename(path.c_str(), (path + ".1").c_str());
  }
  std::string line = service::currentTimestamp() + " " + event + ": " + message;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write: lines of hooks running at once stay whole.
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace tolv
