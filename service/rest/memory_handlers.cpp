// Reading, changing, forgetting, counting, exporting and importing memories over REST; an export
// too long to be made whole is made as its client takes it.
#include "service/rest/memory_handlers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <memory>
#include <set>
#include <stdexcept>

#include "service/core/clock.h"
#include "service/core/json_strict.h"
#include "service/core/key.h"
#include "service/core/memory_change.h"
#include "service/core/remember_request.h"
#include "service/core/text.h"
#include "service/store/semantic.h"
#include "service/store/stats.h"

namespace service {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

Reply jsonReply(int status, const ojson& body) { return Reply{status, dumpJson(body), {}}; }

ojson keyJson(const std::optional<std::string>& key) { return key ? ojson(*key) : ojson(nullptr); }

// The value of the last occurrence of `name`, if any.
const std::string* lastParam(const QueryParams& params, const std::string& name) {
  const auto [first, last] = params.equal_range(name);
  if (first == last) return nullptr;
  return &std::prev(last)->second;
}

// A 400 naming the first parameter not among `allowed`.
std::optional<Reply> unknownParam(const QueryParams& params, std::initializer_list<std::string_view> allowed) {
  for (const auto& [name, value] : params) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      std::string list;
      for (const auto a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
      return errorReply(400, "unknown query parameter " + dumpJson(json(name)) + "; use " + list);
    }
  }
  return std::nullopt;
}

// "no_project" of a query: true, false or absent; an error answer for anything else, or beside
// a project.
std::optional<Reply> readNoProject(const QueryParams& params, bool& noProject) {
  const std::string* none = lastParam(params, "no_project");
  if (none == nullptr) return std::nullopt;
  if (*none != "true" && *none != "false") return errorReply(400, "\"no_project\" must be true or false");
  noProject = *none == "true";
  if (noProject && lastParam(params, "project") != nullptr) {
    return errorReply(400, "\"no_project\" and \"project\" exclude each other");
  }
  return std::nullopt;
}

// The project, type and tags of an export's query; an error answer for a bad type.
std::optional<Reply> readFilter(const QueryParams& params, ListFilter& filter) {
  if (auto bad = readNoProject(params, filter.noProject)) return bad;
  if (const std::string* project = lastParam(params, "project")) filter.project = *project;
  if (const std::string* type = lastParam(params, "type")) {
    if (!isMemoryType(*type)) return errorReply(400, "\"type\" must be one of the seven memory types");
    filter.type = *type;
  }
  const auto [first, last] = params.equal_range("tag");
  for (auto it = first; it != last; ++it) filter.tags.push_back(it->second);
  return std::nullopt;
}

// Every memory passing `filter`, oldest first, read in pages.
ListResult listAll(Store& store, ListFilter filter) {
  ListResult all;
  filter.limit = 1000;
  for (;;) {
    ListResult page = listMemories(store, filter);
    if (!page.error.empty()) {
      ListResult failed;
      failed.error = page.error;
      return failed;
    }
    if (page.memories.empty()) break;
    filter.beforeId = page.memories.back().id;
    const bool last = page.memories.size() < static_cast<std::size_t>(filter.limit);
    std::move(page.memories.begin(), page.memories.end(), std::back_inserter(all.memories));
    if (last) break;
  }
  std::reverse(all.memories.begin(), all.memories.end());
  return all;
}

// Memories an export reads in one store call at most.
constexpr int kExportPageRows = 1000;

// The first page of an export: every memory passing `filter` when they fit in an answer made
// whole (newest first); else the ids of every one, newest first, read without their content.
struct ExportStart {
  std::optional<std::vector<StoredMemory>> whole;
  std::vector<std::int64_t> ids;
  StoreError error;
};

ExportStart startExport(Store& store, ListFilter filter) {
  ExportStart start;
  filter.limit = kExportPageRows;
  filter.contentBytesTotal = kAnswerWholeBytes;
  ListResult page = listMemories(store, filter);
  if (!page.error.empty()) {
    start.error = page.error;
    return start;
  }
  if (!page.more && page.memories.size() < static_cast<std::size_t>(kExportPageRows)) {
    start.whole = std::move(page.memories);
    return start;
  }
  for (const auto& row : page.memories) start.ids.push_back(row.id);
  // The rest by id alone: a byte of each content is read, not the content.
  filter.contentBytesTotal = 0;
  filter.contentBytesEach = 1;
  for (;;) {
    if (!start.ids.empty()) filter.beforeId = start.ids.back();
    page = listMemories(store, filter);
    if (!page.error.empty()) {
      start.error = page.error;
      return start;
    }
    for (const auto& row : page.memories) start.ids.push_back(row.id);
    if (page.memories.size() < static_cast<std::size_t>(kExportPageRows)) return start;
  }
}

// The memories of an export too long to be made whole, oldest first, about a part at a time:
// each part reads the next ones by their ids, as many as the last part's sizes say fit, and
// writes each as `write` does. One forgotten meanwhile is left out; one stored meanwhile with
// an id among them is written with them.
class ExportParts : public BodyProducer {
 public:
  using Write = void (*)(const StoredMemory& row, std::string& out);
  ExportParts(Store& store, ListFilter filter, std::vector<std::int64_t> idsNewestFirst, Write write)
      : store_(store), filter_(std::move(filter)), ids_(idsNewestFirst.rbegin(), idsNewestFirst.rend()),
        write_(write) {
    filter_.contentBytesTotal = 0;
    filter_.contentBytesEach = 0;
  }

  bool next(std::string& out) override {
    if (at_ < ids_.size()) {
      const std::size_t last = std::min(ids_.size(), at_ + rows_) - 1;
      const std::int64_t lowest = ids_[at_];
      // Newest first, from the last of these down to the first.
      std::vector<StoredMemory> rows;
      filter_.beforeId = ids_[last] + 1;
      for (;;) {
        filter_.limit = static_cast<int>(last - at_ + 1);
        ListResult got = listMemories(store_, filter_);
        if (!got.error.empty()) throw std::runtime_error(got.error.message);
        const bool full = got.memories.size() == static_cast<std::size_t>(filter_.limit);
        for (auto& row : got.memories) {
          if (row.id >= lowest) rows.push_back(std::move(row));
        }
        if (!full || rows.empty() || rows.back().id <= lowest) break;
        filter_.beforeId = rows.back().id;  // more came meanwhile than were asked for
      }
      std::size_t bytes = 0;
      for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        const std::size_t before = out.size();
        write_(*row, out);
        bytes += out.size() - before;
      }
      // As many as fit in a part, by the size of these.
      const std::size_t asked = last - at_ + 1;
      rows_ = std::clamp<std::size_t>(bytes == 0 ? asked * 2 : kAnswerPartBytes * asked / bytes, 1,
                                      static_cast<std::size_t>(kExportPageRows));
      at_ = last + 1;
    }
    return at_ < ids_.size();
  }

  std::size_t heldBytes() const override { return sizeof *this + ids_.capacity() * sizeof(std::int64_t); }

 private:
  Store& store_;
  ListFilter filter_;
  std::vector<std::int64_t> ids_;  // oldest first
  Write write_;
  std::size_t at_ = 0;    // the next one to write
  std::size_t rows_ = 8;  // how many to read for the next part
};

void writeJsonLine(const StoredMemory& row, std::string& out) {
  out += dumpJson(memoryJson(row));
  out += '\n';
}

// True for a line tolv-seed reads as a heading: one to three "#", a blank, then more.
bool readsAsHeading(std::string_view line) {
  std::size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  if (hashes == 0 || hashes > 3 || hashes + 1 >= line.size()) return false;
  const char c = line[hashes];
  if (c != ' ' && c != '\t' && c != '\f' && c != '\r') return false;
  return line.find_first_not_of(" \t\f\r", hashes) != std::string_view::npos;
}

std::string_view trimBlank(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// A file name for the Markdown of `project`: letters, digits, ".", "-" and "_" kept.
std::string fileNameOf(const std::optional<std::string>& project, std::set<std::string>& taken) {
  std::string base;
  if (!project) {
    base = "no-project";
  } else {
    for (const char c : *project) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
      base += keep ? c : '_';
      if (base.size() >= 80) break;
    }
    if (base.empty() || base.find_first_not_of('_') == std::string::npos) base = "project" + base;
  }
  std::string name = base + ".md";
  for (int n = 2; taken.count(name) > 0; ++n) name = base + "-" + std::to_string(n) + ".md";
  taken.insert(name);
  return name;
}

// A tar archive (POSIX ustar) of the named files.
std::string tarOf(const std::vector<std::pair<std::string, std::string>>& files, const std::string& mtime) {
  std::string out;
  for (const auto& [name, data] : files) {
    std::string header(512, '\0');
    const auto put = [&](std::size_t at, std::string_view value) { header.replace(at, value.size(), value); };
    const auto octal = [](std::uint64_t value, int width) {
      std::string digits(static_cast<std::size_t>(width - 1), '0');
      for (int i = width - 2; i >= 0 && value > 0; --i, value >>= 3)
        digits[static_cast<std::size_t>(i)] = char('0' + (value & 7));
      return digits;
    };
    put(0, name.substr(0, 99));
    put(100, octal(0600, 8));
    put(108, octal(0, 8));
    put(116, octal(0, 8));
    put(124, octal(data.size(), 12));
    put(136, mtime);
    put(148, "        ");
    header[156] = '0';
    put(257, "ustar");
    put(263, "00");
    unsigned sum = 0;
    for (const char c : header) sum += static_cast<unsigned char>(c);
    put(148, octal(sum, 7));  // six digits, then a NUL and a blank
    header[154] = '\0';
    header[155] = ' ';
    out += header;
    out += data;
    out.append((512 - data.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

// The stored_at of an import line when it is a timestamp of the form the store writes.
bool isTimestamp(const std::string& text) {
  // YYYY-MM-DDTHH:MM:SS, then optionally .fraction, then Z.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (text.size() < kShape.size() + 1 || text.size() > 40 || text.back() != 'Z') return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != kShape[i]) return false;
  }
  std::string_view rest = std::string_view(text).substr(kShape.size(), text.size() - kShape.size() - 1);
  if (rest.empty()) return true;
  if (rest.front() != '.' || rest.size() < 2) return false;
  return rest.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

// The answer to an import the store has answered, line by line.
Reply importedReply(const std::vector<InsertResult>& results) {
  std::size_t stored = 0;
  std::size_t duplicates = 0;
  for (const auto& result : results) {
    if (result.error.empty()) ++(result.duplicate ? duplicates : stored);
  }
  for (const auto& result : results) {
    if (!result.error.empty()) {
      Reply reply = storeFailure(result.error);
      reply.body = dumpJson(
          ojson{{"success", false}, {"error", result.error.message}, {"stored", stored}, {"duplicates", duplicates}});
      return reply;
    }
  }
  std::size_t masked = 0;
  for (const auto& result : results) masked += result.masked.size();
  ojson answer{{"success", true}, {"lines", results.size()}, {"stored", stored}, {"duplicates", duplicates}};
  if (masked > 0) answer["masked"] = masked;
  return jsonReply(200, answer);
}

}  // namespace

std::string markdownOfMemories(const std::optional<std::string>& project, const std::vector<StoredMemory>& rows) {
  std::string out = "<!-- tolv-memory-service export: " +
                    (project ? "project " + dumpJson(json(*project)) : std::string("no project")) + ", " +
                    std::to_string(rows.size()) + (rows.size() == 1 ? " memory" : " memories") + " -->\n";
  for (const auto& row : rows) {
    const std::string& content = row.memory.content;
    std::string heading = headingLineOf(content);
    if (heading.empty()) heading = "Memory " + std::to_string(row.id);
    const std::size_t feed = content.find('\n');
    std::string_view rest = feed == std::string::npos ? std::string_view() : std::string_view(content).substr(feed + 1);
    rest = trimBlank(rest);
    // A section needs lines under its heading: a one-line memory is its own content.
    if (rest.empty()) rest = trimBlank(content);
    out += "\n## " + heading + "\n\n";
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      if (readsAsHeading(line)) out += '\\';
      out += line;
      out += '\n';
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return out;
}

Reply handleGetMemory(const ServiceContext& context, const Caller& caller, std::string_view idText) {
  const auto id = parseMemoryId(idText);
  if (!id) return badMemoryId(idText);
  const GetResult got = getMemory(*context.store, *id, caller.viewer());
  if (!got.error.empty()) return storeFailure(got.error);
  return jsonReply(200, ojson{{"success", true}, {"memory", memoryJson(*got.memory)}});
}

Reply handleChangeMemory(const ServiceContext& context, const Caller& caller, std::string_view idText,
                         std::string_view body) {
  const auto id = parseMemoryId(idText);
  if (!id) return badMemoryId(idText);
  if (body.size() > kMaxBodyBytes) return errorReply(413, "request body is larger than " + formatSize(kMaxBodyBytes));
  StrictJson read = parseStrictJson(body);
  const json document = read.error.empty() ? std::move(read.value) : json();
  const ParsedChange parsed = parseMemoryChange(document, ChangeIdMember::refused);
  if (!parsed.error.empty()) return errorReply(400, parsed.error);
  Reply reply;
  reply.later = [service = context, caller, id = *id, change = parsed.change](std::shared_ptr<LaterReply> answer) {
    updateMemoryThen(*service.store, id, change, caller.viewer(), [service, caller, id, answer](UpdateResult updated) {
      // The changed memory is read back on a worker, not on the store's writer.
      answer->sendBuilt(
          [service, caller, id, updated = std::move(updated)] {
            if (updated.error.code == StoreCode::conflict) {
              return jsonReply(storeFailureStatus(StoreCode::conflict).status,
                               ojson{{"success", false},
                                     {"error", updated.error.message},
                                     {"conflict_id", updated.conflictId}});
            }
            if (!updated.error.empty()) return storeFailure(updated.error);
            Reply changed = handleGetMemory(service, caller, std::to_string(id));
            if (!updated.masked.empty() && changed.status == 200) {
              ojson withMasked = ojson::parse(changed.body);
              withMasked["masked"] = updated.masked.size();
              changed.body = dumpJson(withMasked);
            }
            return changed;
          },
          LaterReply::Build::heavy);
    });
  };
  return reply;
}

Reply handleForgetMemory(const ServiceContext& context, const Caller& caller, std::string_view idText) {
  const auto id = parseMemoryId(idText);
  if (!id) return badMemoryId(idText);
  Reply reply;
  reply.later = [store = context.store, id = *id, viewer = caller.viewer()](std::shared_ptr<LaterReply> answer) {
    forgetMemoryThen(*store, id, viewer, [id, answer](ForgetResult forgotten) {
      answer->sendBuilt(
          [id, forgotten = std::move(forgotten)] {
            if (!forgotten.error.empty()) return storeFailure(forgotten.error);
            return jsonReply(200, ojson{{"success", true}, {"id", id}});
          },
          LaterReply::Build::light);
    });
  };
  return reply;
}

Reply handleCounts(const ServiceContext& context, const Caller& caller, const QueryParams& params) {
  if (auto bad = unknownParam(params, {"project", "weeks"})) return *bad;
  std::optional<std::string> project;
  if (const std::string* p = lastParam(params, "project")) project = *p;
  WeeksBy weeksBy = WeeksBy::stored;
  if (const std::string* weeks = lastParam(params, "weeks")) {
    if (*weeks != "stored" && *weeks != "updated") return errorReply(400, "\"weeks\" must be stored or updated");
    weeksBy = *weeks == "updated" ? WeeksBy::updated : WeeksBy::stored;
  }
  const StoreCounts counts = countMemories(*context.store, project, 200, weeksBy, caller.viewer());
  if (!counts.error.empty()) return storeFailure(counts.error);
  const auto rows = [](const std::vector<CountRow>& in, const char* name) {
    ojson out = ojson::array();
    for (const auto& row : in) out.push_back(ojson{{name, keyJson(row.key)}, {"count", row.count}});
    return out;
  };
  ojson projects = ojson::array();
  for (const auto& row : counts.projects) {
    projects.push_back(ojson{{"project", keyJson(row.key)},
                             {"count", row.count},
                             {"last_stored_at", row.lastStoredAt},
                             {"last_updated_at", row.lastUpdatedAt}});
  }
  ojson answer{{"success", true},
               {"total", counts.total},
               {"projects", std::move(projects)},
               {"types", rows(counts.types, "type")},
               {"tags", rows(counts.tags, "tag")},
               {"weeks", rows(counts.weeks, "week")}};
  // Recall by meaning, when it is on: the model, how many memories have their vector in memory,
  // how many are known to wait for one, and whether every memory had one at the last look.
  const SemanticState meaning = semanticState(*context.store);
  if (!meaning.model.empty()) {
    answer["meaning"] = ojson{{"model", meaning.model},
                              {"serving", meaning.serving},
                              {"vectors", meaning.vectors},
                              {"pending", meaning.pending},
                              {"complete", meaning.complete},
                              {"approximate", meaning.approximate}};
  }
  return jsonReply(200, std::move(answer));
}

namespace {

ojson groupMembersJson(const std::vector<HeadingMember>& members) {
  ojson out = ojson::array();
  for (const auto& m : members) {
    out.push_back(ojson{{"id", m.id},
                        {"type", m.type},
                        {"stored_at", m.storedAt},
                        {"updated_at", m.updatedAt},
                        {"bytes", m.bytes}});
  }
  return out;
}

}  // namespace

Reply handleRepeatedHeadings(const ServiceContext& context, const Caller& caller, const QueryParams& params) {
  if (auto bad = unknownParam(params, {"project"})) return *bad;
  std::optional<std::string> project;
  if (const std::string* p = lastParam(params, "project")) project = *p;
  const RepeatedHeadings found = findRepeatedHeadings(*context.store, project, 500, caller.viewer());
  if (!found.error.empty()) return storeFailure(found.error);
  ojson groups = ojson::array();
  for (const auto& group : found.groups) {
    groups.push_back(ojson{{"project", keyJson(group.project)},
                           {"heading", group.heading},
                           {"ids", group.ids},
                           {"memories", groupMembersJson(group.members)}});
  }
  return jsonReply(200, ojson{{"success", true},
                              {"count", found.groups.size()},
                              {"kept", found.kept},
                              {"groups", std::move(groups)}});
}

Reply handleSimilarMemories(const ServiceContext& context, const Caller& caller, const QueryParams& params) {
  if (auto bad = unknownParam(params, {"project", "no_project"})) return *bad;
  SimilarScope scope;
  if (auto bad = readNoProject(params, scope.noProject)) return *bad;
  if (const std::string* p = lastParam(params, "project")) scope.project = *p;
  scope.scan = kSimilarScan;
  scope.viewer = caller.viewer();
  const SimilarMemories found = findSimilarMemories(*context.store, scope, kSimilarThreshold);
  if (!found.error.empty()) return storeFailure(found.error);
  ojson groups = ojson::array();
  for (const auto& group : found.groups) {
    groups.push_back(ojson{{"project", keyJson(group.project)},
                           {"similarity", std::round(group.similarity * 1000) / 1000},
                           {"ids", group.ids},
                           {"memories", groupMembersJson(group.members)}});
  }
  return jsonReply(200, ojson{{"success", true},
                              {"count", found.groups.size()},
                              {"kept", found.kept},
                              {"scanned", found.scanned},
                              {"more", found.more},
                              {"groups", std::move(groups)}});
}

Reply handleKeepGroup(const ServiceContext& context, const Caller& caller, std::string_view body) {
  if (body.size() > kMaxBodyBytes) return errorReply(413, "request body is larger than " + formatSize(kMaxBodyBytes));
  StrictJson parsed = parseStrictJson(body);
  const json& document = parsed.value;
  const auto shape = "the body is {\"memories\":[{\"id\":N,\"updated_at\":\"…\"},…]}, as a group of "
                     "stats/headings or stats/similar lists them";
  if (!parsed.error.empty() || !document.is_object() || document.size() != 1 || !document.contains("memories") ||
      !document["memories"].is_array()) {
    return errorReply(400, shape);
  }
  std::vector<KeptMember> members;
  for (const auto& item : document["memories"]) {
    if (!item.is_object() || item.size() != 2 || !item.contains("id") || !item["id"].is_number_integer() ||
        item["id"].get<std::int64_t>() < 1 || !item.contains("updated_at") || !item["updated_at"].is_string()) {
      return errorReply(400, shape);
    }
    members.push_back({item["id"].get<std::int64_t>(), item["updated_at"].get<std::string>()});
  }
  const KeepResult kept = keepTidyGroup(*context.store, members, caller.author(), caller.viewer());
  if (kept.error.code == StoreCode::conflict) {
    return jsonReply(409, ojson{{"success", false}, {"error", kept.error.message}, {"conflict_id", kept.conflictId}});
  }
  if (!kept.error.empty()) return storeFailure(kept.error);
  return jsonReply(200, ojson{{"success", true}, {"kept", members.size()}});
}

Reply handleExport(const ServiceContext& context, const Caller& caller, const QueryParams& params) {
  if (auto bad = unknownParam(params, {"format", "project", "no_project", "type", "tag", "all"})) return *bad;
  const std::string* formatParam = lastParam(params, "format");
  const std::string format = formatParam != nullptr ? *formatParam : "jsonl";
  if (format != "jsonl" && format != "markdown") return errorReply(400, "\"format\" must be jsonl or markdown");
  ListFilter filter;
  if (auto bad = readFilter(params, filter)) return *bad;
  // What the caller sees; the owner may ask for every memory, every member's private ones too.
  filter.viewer = caller.viewer();
  if (const std::string* all = lastParam(params, "all")) {
    if (*all != "1" && *all != "0") return errorReply(400, "\"all\" must be 1 or 0");
    if (*all == "1") {
      if (caller.kind != Caller::Kind::owner) {
        return errorReply(403, "only the owner may export every member's memories (all=1)");
      }
      filter.viewer = Viewer::all();
    }
  }
  const std::string stamp = currentTimestamp().substr(0, 10);
  Reply reply;
  if (format == "jsonl") {
    ExportStart start = startExport(*context.store, filter);
    if (!start.error.empty()) return storeFailure(start.error);
    if (start.whole) {
      for (auto row = start.whole->rbegin(); row != start.whole->rend(); ++row) writeJsonLine(*row, reply.body);
    } else {
      // Too long to be made whole: made as the client takes it.
      reply.producer = std::make_shared<ExportParts>(*context.store, filter, std::move(start.ids), writeJsonLine);
    }
    reply.contentType = "application/x-ndjson; charset=utf-8";
    reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"memories-" + stamp + ".jsonl\"");
    return reply;
  }
  const ListResult all = listAll(*context.store, filter);
  if (!all.error.empty()) return storeFailure(all.error);
  // Markdown: one file per project; one project's file as it is, several in a tar archive.
  std::map<std::optional<std::string>, std::vector<StoredMemory>> byProject;
  for (const auto& row : all.memories) byProject[row.memory.project].push_back(row);
  std::set<std::string> taken;
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& [project, rows] : byProject)
    files.emplace_back(fileNameOf(project, taken), markdownOfMemories(project, rows));
  if (files.size() == 1) {
    reply.body = std::move(files.front().second);
    reply.contentType = "text/markdown; charset=utf-8";
    reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + files.front().first + "\"");
    return reply;
  }
  reply.body = tarOf(files, "00000000000");
  reply.contentType = "application/x-tar";
  reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"memories-" + stamp + "-markdown.tar\"");
  return reply;
}

Reply handleImport(const ServiceContext& context, const Caller& caller, std::string_view body) {
  if (body.size() > kMaxBodyBytes) return errorReply(413, "request body is larger than " + formatSize(kMaxBodyBytes));
  // Every line is read and checked before any is stored: a bad file stores nothing.
  std::vector<TimedMemory> lines;
  std::size_t number = 0;
  std::string_view rest = body;
  while (!rest.empty()) {
    const std::size_t feed = rest.find('\n');
    const std::string_view text = trimBlank(rest.substr(0, feed));
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
    ++number;
    if (text.empty()) continue;
    if (lines.size() >= kMaxImportLines) {
      return errorReply(413,
                        "an import holds at most " + std::to_string(kMaxImportLines) + " memories; split the file");
    }
    const std::string where = "line " + std::to_string(number) + ": ";
    StrictJson parsedLine = parseStrictJson(text);
    json item = parsedLine.error.empty() ? std::move(parsedLine.value) : json();
    if (!item.is_object()) return errorReply(400, where + "not a JSON object");
    // An export writes a memory without a project as "project":null.
    if (const auto project = item.find("project"); project != item.end() && project->is_null()) item.erase(project);
    ParsedRequest parsed = parseRememberArguments(item, "import");
    if (!parsed.error.empty()) return errorReply(400, where + parsed.error);
    parsed.memory.author = caller.author();  // the one who imports
    // A line of an export keeps its scope; a line without one takes the service's import scope.
    parsed.memory.scope = resolveScope(parsed.scope, caller, context.importScope);
    TimedMemory line{std::move(parsed.memory), {}};
    if (const auto at = item.find("stored_at");
        at != item.end() && at->is_string() && isTimestamp(at->get<std::string>())) {
      line.storedAt = at->get<std::string>();
    }
    lines.push_back(std::move(line));
  }
  // Queued together, the lines share the writer's transactions and syncs; no thread waits for them.
  Reply reply;
  reply.later = [store = context.store, lines = std::move(lines)](std::shared_ptr<LaterReply> answer) mutable {
    rememberMemoriesAtThen(*store, std::move(lines), [answer](std::vector<InsertResult> results) {
      answer->sendBuilt([results = std::move(results)] { return importedReply(results); }, LaterReply::Build::light);
    });
  };
  return reply;
}

namespace {

ojson whoJson(const Caller& caller, MemoryScope defaultScope) {
  return ojson{{"success", true},
               {"name", caller.name},
               {"owner", caller.kind == Caller::Kind::owner},
               {"default_scope", scopeName(defaultScope)}};
}

}  // namespace

Reply handleWhoAmI(const ServiceContext&, const Caller& caller, const QueryParams& params) {
  if (auto bad = unknownParam(params, {})) return *bad;
  return jsonReply(200, whoJson(caller, caller.defaultScope));
}

Reply handleChangeMe(const ServiceContext& context, const Caller& caller, std::string_view body) {
  if (body.size() > kMaxBodyBytes) return errorReply(413, "request body is larger than " + formatSize(kMaxBodyBytes));
  StrictJson read = parseStrictJson(body);
  const json document = read.error.empty() ? std::move(read.value) : json();
  if (!document.is_object() || document.size() != 1 || !document.contains("default_scope")) {
    return errorReply(400, "the body must be {\"default_scope\":\"private\"} or {\"default_scope\":\"shared\"}");
  }
  const json& value = document["default_scope"];
  const std::optional<MemoryScope> scope =
      value.is_string() ? parseScope(value.get_ref<const std::string&>()) : std::nullopt;
  if (!scope) return errorReply(400, "\"default_scope\" must be \"private\" or \"shared\"");
  if (caller.kind != Caller::Kind::member) {
    return errorReply(400, "the owner's memories are shared unless a call names its scope; members set a default");
  }
  const MemberChange changed = setMemberScope(*context.store, caller.name, *scope);
  if (!changed.error.empty()) return storeFailure(changed.error);
  if (!changed.done) return errorReply(404, "no member is named " + caller.name);
  return jsonReply(200, whoJson(caller, *scope));
}

}  // namespace service
