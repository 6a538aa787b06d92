// tolv: the memory service for people and for Claude Code's hooks. See `tolv --help` and tolv(1).
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tolv/config.h"
#include "cmd/tolv/hooks.h"
#include "cmd/tolv/memories.h"
#include "cmd/tolv/project_files.h"
#include "service/core/clock.h"
#include "service/core/memory.h"
#include "service/core/time_bound.h"

namespace {

using nlohmann::json;
using tolv::Config;

constexpr const char* kUsage =
    "usage: tolv [--url URL] [--key-file FILE] [--db FILE] [--json] COMMAND [ARGS]\n"
    "\n"
    "The memories of the memory service at the configured address (--url, TOLV_URL or the\n"
    "settings file), or with none the per-user database file itself.\n"
    "\n"
    "commands:\n"
    "  recall [--project P] [--type T] [--limit N] [--since S] [--until U] WORDS...\n"
    "                        the memories that match WORDS, best first\n"
    "  list [--project P] [--type T] [--limit N] [--since S] [--until U] [--retired]\n"
    "                        the newest memories (--retired: the retired ones too)\n"
    "  remember [--type T] [--project P] [--tag TAG]... [--confidence C] [--scope S] TEXT...\n"
    "                        store a memory (TEXT \"-\": read it from standard input); S is private,\n"
    "                        shared or default (your own default on the service, unless TOLV_SCOPE)\n"
    "  forget ID             forget a memory\n"
    "  mirror [--dir DIR | --all]\n"
    "                        bring the memories of the project of DIR (default: here) in step with\n"
    "                        its memory folder, plan documents and CLAUDE.md files (--all: every\n"
    "                        file tolv-seed would import from this home)\n"
    "  hook EVENT            Claude Code's hook EVENT (SessionStart, UserPromptSubmit, PreCompact,\n"
    "                        Stop, SessionEnd), its JSON on standard input; always exits 0\n"
    "  mcp                   the memory service over MCP on standard input and output\n"
    "\n"
    "options:\n"
    "  --url URL             the service's address (http://127.0.0.1:8787)\n"
    "  --key-file FILE       a file holding its key (or TOLV_KEY; never on the command line)\n"
    "  --db FILE             the database file when no address is set\n"
    "  --json                answers as JSON, for scripts\n"
    "  --help, --version\n"
    "\n"
    "S and U: a span back from now (90s, 30m, 12h, 7d, 2w), a date (2026-03-01) or a time.\n";

struct Usage {
  std::string error;
};

int usageError(const std::string& message) {
  std::fprintf(stderr, "tolv: %s\n%s", message.c_str(), kUsage);
  return 2;
}

int failed(const std::string& message) {
  std::fprintf(stderr, "tolv: %s\n", message.c_str());
  return 1;
}

void print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

std::string headingOf(const std::string& content) { return content.substr(0, content.find('\n')); }

json memoryJson(const service::StoredMemory& row) {
  json item = {{"id", row.id},
               {"uri", "memory://" + std::to_string(row.id)},
               {"type", row.memory.type},
               {"project", row.memory.project ? json(*row.memory.project) : json(nullptr)},
               {"tags", row.memory.tags},
               {"stored_at", row.storedAt},
               {"updated_at", row.updatedAt}};
  if (row.retiredAt) item["retired_at"] = *row.retiredAt;
  item["content"] = row.memory.content;
  return item;
}

std::string memoryLine(const service::StoredMemory& row) {
  return "memory://" + std::to_string(row.id) + "  " + row.memory.type + "  " + row.memory.project.value_or("-") +
         "  updated " + row.updatedAt.substr(0, 10) + (row.retiredAt ? "  retired" : "") + "  " +
         headingOf(row.memory.content) + "\n";
}

// The arguments of a command: its options (name to value; a flag's value is "") and its words.
struct Arguments {
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> words;
  const std::string* last(const std::string& name) const {
    const std::string* found = nullptr;
    for (const auto& [n, v] : options) {
      if (n == name) found = &v;
    }
    return found;
  }
};

bool readArguments(const std::vector<std::string>& args, std::size_t from, std::initializer_list<const char*> valued,
                   std::initializer_list<const char*> flags, Arguments& out, std::string& error) {
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      out.words.insert(out.words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (!a.starts_with("--") || a == "-") {
      out.words.push_back(a);
      continue;
    }
    const std::string name = a.substr(2);
    if (std::find_if(flags.begin(), flags.end(), [&](const char* f) { return name == f; }) != flags.end()) {
      out.options.emplace_back(name, "");
      continue;
    }
    if (std::find_if(valued.begin(), valued.end(), [&](const char* f) { return name == f; }) == valued.end()) {
      error = "unknown option " + a;
      return false;
    }
    if (i + 1 >= args.size()) {
      error = a + " needs a value";
      return false;
    }
    out.options.emplace_back(name, args[++i]);
  }
  return true;
}

template <typename Number>
bool readNumber(const std::string* text, Number& out) {
  if (text == nullptr) return true;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), out);
  return ec == std::errc() && end == text->data() + text->size();
}

// The window in time of --since and --until, into `since` and `until`.
std::string readWindow(const Arguments& a, std::optional<std::string>& since, std::optional<std::string>& until) {
  const std::string now = service::currentTimestamp();
  if (const std::string* s = a.last("since")) {
    const service::TimeBound b = service::parseTimeBound(*s, service::TimeBoundEnd::since, now);
    if (!b.error.empty()) return b.error;
    since = b.timestamp;
  }
  if (const std::string* u = a.last("until")) {
    const service::TimeBound b = service::parseTimeBound(*u, service::TimeBoundEnd::until, now);
    if (!b.error.empty()) return b.error;
    until = b.timestamp;
  }
  return {};
}

// Everything on the descriptor `fd`, up to 4 MiB.
std::string readAll(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > (4u << 20)) break;
  }
  return text;
}

tolv::Deadline farDeadline() { return std::chrono::steady_clock::now() + std::chrono::seconds(30); }

std::string currentFolder() {
  char buffer[4096];
  return ::getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string("/");
}

int runRecall(const Config& config, const Arguments& a) {
  service::SearchFilter filter;
  for (const auto& w : a.words) filter.query += (filter.query.empty() ? "" : " ") + w;
  if (filter.query.empty()) return usageError("recall needs words to look for");
  if (const std::string* p = a.last("project")) filter.project = *p;
  if (const std::string* t = a.last("type")) filter.type = *t;
  if (!readNumber(a.last("limit"), filter.limit) || filter.limit < 1 || filter.limit > 100) {
    return usageError("--limit must be a whole number from 1 to 100");
  }
  if (auto error = readWindow(a, filter.since, filter.until); !error.empty()) return usageError(error);
  std::string error;
  auto memories = tolv::openMemories(config, tolv::Access::read, farDeadline(), error);
  if (!memories) return failed(error);
  std::vector<tolv::Hit> hits;
  if (tolv::Failure f = memories->recall(filter, hits); !f.empty()) return failed(f.message);
  if (config.json) {
    json list = json::array();
    for (const auto& hit : hits) {
      json item = memoryJson(hit.row);
      item["score"] = hit.score;
      item["snippet"] = hit.snippet;
      list.push_back(std::move(item));
    }
    print(json{{"count", hits.size()}, {"memories", std::move(list)}}.dump() + "\n");
    return 0;
  }
  for (const auto& hit : hits) print(memoryLine(hit.row) + "    " + hit.snippet + "\n");
  if (hits.empty()) print("no memory matches\n");
  return 0;
}

int runList(const Config& config, const Arguments& a) {
  service::ListFilter filter;
  filter.limit = 20;
  if (const std::string* p = a.last("project")) filter.project = *p;
  if (const std::string* t = a.last("type")) filter.type = *t;
  if (!readNumber(a.last("limit"), filter.limit) || filter.limit < 1 || filter.limit > 1000) {
    return usageError("--limit must be a whole number from 1 to 1000");
  }
  if (a.last("retired") != nullptr) filter.retired = service::RetiredMemories::included;
  if (auto error = readWindow(a, filter.since, filter.until); !error.empty()) return usageError(error);
  std::string error;
  auto memories = tolv::openMemories(config, tolv::Access::read, farDeadline(), error);
  if (!memories) return failed(error);
  std::vector<service::StoredMemory> rows;
  if (tolv::Failure f = memories->list(filter, rows); !f.empty()) return failed(f.message);
  if (config.json) {
    json list = json::array();
    for (const auto& row : rows) list.push_back(memoryJson(row));
    print(json{{"count", rows.size()}, {"memories", std::move(list)}}.dump() + "\n");
    return 0;
  }
  for (const auto& row : rows) print(memoryLine(row));
  if (rows.empty()) print("no memories\n");
  return 0;
}

int runRemember(Config config, const Arguments& a) {
  if (const std::string* scope = a.last("scope")) {
    if (*scope != "default" && *scope != "private" && *scope != "shared") {
      return usageError("--scope must be private, shared or default");
    }
    config.scope = *scope;
  }
  service::Memory m;
  m.server = config.server;
  m.type = a.last("type") != nullptr ? *a.last("type") : "observation";
  if (!service::isMemoryType(m.type)) return usageError("--type must be one of " + service::memoryTypeList());
  for (const auto& [name, value] : a.options) {
    if (name == "tag") m.tags.push_back(value);
  }
  m.confidence = 0.8;
  if (!readNumber(a.last("confidence"), m.confidence) || m.confidence < 0 || m.confidence > 1) {
    return usageError("--confidence must be a number from 0 to 1");
  }
  m.project = a.last("project") != nullptr ? *a.last("project") : tolv::placeOf(config, currentFolder(), "").project;
  if (a.words.size() == 1 && a.words[0] == "-") {
    m.content = readAll(STDIN_FILENO);
  } else {
    for (const auto& w : a.words) m.content += (m.content.empty() ? "" : " ") + w;
  }
  while (!m.content.empty() && (m.content.back() == '\n' || m.content.back() == ' ')) m.content.pop_back();
  if (m.content.empty()) return usageError("remember needs the text to store");
  std::string error;
  auto memories = tolv::openMemories(config, tolv::Access::write, farDeadline(), error);
  if (!memories) return failed(error);
  std::int64_t id = 0;
  bool duplicate = false;
  if (tolv::Failure f = memories->remember(m, id, duplicate); !f.empty()) return failed(f.message);
  if (config.json) {
    print(json{{"id", id}, {"uri", "memory://" + std::to_string(id)}, {"duplicate", duplicate}}.dump() + "\n");
  } else {
    print((duplicate ? "memory://" + std::to_string(id) + " holds it already\n"
                     : "stored memory://" + std::to_string(id) + "\n"));
  }
  return 0;
}

int runForget(const Config& config, const Arguments& a) {
  std::int64_t id = 0;
  std::string text = a.words.size() == 1 ? a.words[0] : "";
  if (text.starts_with("memory://")) text = text.substr(9);
  if (a.words.size() != 1 || !readNumber(&text, id) || id < 1) return usageError("forget needs one memory id");
  std::string error;
  auto memories = tolv::openMemories(config, tolv::Access::write, farDeadline(), error);
  if (!memories) return failed(error);
  if (tolv::Failure f = memories->forget(id); !f.empty()) return failed(f.message);
  print(config.json ? json{{"id", id}, {"forgotten", true}}.dump() + "\n"
                    : "forgot memory://" + std::to_string(id) + "\n");
  return 0;
}

int runMirror(const Config& config, const Arguments& a) {
  const std::string dir = a.last("dir") != nullptr ? *a.last("dir") : currentFolder();
  if (!a.words.empty()) return usageError("mirror takes no words");
  const bool all = a.last("all") != nullptr;
  std::string error;
  auto memories = tolv::openMemories(config, tolv::Access::write, farDeadline(), error);
  if (!memories) return failed(error);
  tolv::ProjectPlace place = tolv::placeOf(config, dir, "");
  const tolv::Deadline unbounded = std::chrono::steady_clock::now() + std::chrono::hours(24);
  const tolv::MirrorReport r =
      all ? tolv::mirrorSourceFiles(*memories, config, "home", tolv::homeFiles(config), unbounded)
          : tolv::mirrorProject(*memories, config, place, dir, true, unbounded);
  if (all) place.project = "(every project)";
  if (config.json) {
    print(json{{"project", place.project},
               {"files", r.files},
               {"unchanged", r.unchanged},
               {"mirrored", r.sent},
               {"added", r.added},
               {"updated", r.updated},
               {"retired", r.retired},
               {"merged", r.merged}}
              .dump() +
          "\n");
  } else {
    print("project " + place.project + ": " + std::to_string(r.sent) + " of " + std::to_string(r.files) +
          " files mirrored (" + std::to_string(r.unchanged) + " unchanged): " + std::to_string(r.added) + " added, " +
          std::to_string(r.updated) + " updated, " + std::to_string(r.retired) + " retired" +
          (r.merged > 0 ? ", " + std::to_string(r.merged) + " copies merged" : "") + "\n");
  }
  return r.error.empty() ? 0 : failed(r.error);
}

// A hook: always status 0; the deadline ends it, with nothing answered and one log line.
int runHookCommand(const Config& config, const std::string& event) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(config.deadlineMs);
  static std::atomic<bool> answering{false};
  std::thread([config, event, deadline] {
    std::this_thread::sleep_until(deadline);
    if (answering.exchange(true)) return;
    tolv::logHookFailure(config, event, "gave up at the deadline of " + std::to_string(config.deadlineMs) + " ms");
    std::fflush(nullptr);
    ::_exit(0);
  }).detach();
  const std::string input = readAll(STDIN_FILENO);
  tolv::HookOutcome outcome;
  try {
    outcome = tolv::runHook(event, input, config, deadline);
  } catch (const std::exception& e) {
    outcome = {"", std::string("failed: ") + e.what()};
  }
  if (answering.exchange(true)) {
    std::this_thread::sleep_for(std::chrono::hours(1));  // the deadline's thread ends the process
  }
  if (!outcome.failure.empty()) tolv::logHookFailure(config, event, outcome.failure);
  print(tolv::hookAnswer(event, outcome.context));
  std::fflush(stdout);
  ::_exit(0);
}

}  // namespace

// The MCP server over standard input and output (mcp_command.cpp).
int runMcp(const Config& config);

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::pair<std::string, std::string>> flags;
  bool json = false;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      print(kUsage);
      return 0;
    }
    if (a == "--version") {
      print("tolv " TOLV_VERSION "\n");
      return 0;
    }
    if (a == "--json") {
      json = true;
      continue;
    }
    if (a == "--url" || a == "--key-file" || a == "--db") {
      if (i + 1 >= args.size()) return usageError(a + " needs a value");
      flags.emplace_back(a == "--url" ? "url" : a == "--key-file" ? "key_file" : "db", args[++i]);
      continue;
    }
    if (a == "--key") return usageError("a key is never given on the command line: use --key-file or TOLV_KEY");
    if (a.starts_with("-")) return usageError("unknown option " + a);
    break;
  }
  if (i >= args.size()) return usageError("which command?");
  const std::string command = args[i];
  tolv::ConfigResult loaded = tolv::loadConfig(tolv::processEnvironment(), flags);
  if (command == "hook") {
    // A hook whose settings are wrong still answers nothing, at once, and says why in its log.
    const std::string event = i + 1 < args.size() ? args[i + 1] : "";
    if (!loaded.error.empty()) {
      tolv::logHookFailure(loaded.config, event, loaded.error);
      return 0;
    }
    return runHookCommand(loaded.config, event);
  }
  if (!loaded.error.empty()) return failed(loaded.error);
  Config& config = loaded.config;
  config.json = json;
  Arguments a;
  std::string error;
  bool ok = true;
  if (command == "recall") {
    ok = readArguments(args, i + 1, {"project", "type", "limit", "since", "until"}, {}, a, error);
    if (ok) return runRecall(config, a);
  } else if (command == "list") {
    ok = readArguments(args, i + 1, {"project", "type", "limit", "since", "until"}, {"retired"}, a, error);
    if (ok) return runList(config, a);
  } else if (command == "remember") {
    ok = readArguments(args, i + 1, {"type", "project", "tag", "confidence", "scope"}, {}, a, error);
    if (ok) return runRemember(config, a);
  } else if (command == "forget") {
    ok = readArguments(args, i + 1, {}, {}, a, error);
    if (ok) return runForget(config, a);
  } else if (command == "mirror") {
    ok = readArguments(args, i + 1, {"dir"}, {"all"}, a, error);
    if (ok) return runMirror(config, a);
  } else if (command == "mcp") {
    return runMcp(config);
  } else {
    return usageError("unknown command " + command);
  }
  return usageError(error);
}
