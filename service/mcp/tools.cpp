// The MCP tools tolv_remember, tolv_recall, tolv_list, tolv_update and tolv_forget over the store.
#include "service/mcp/tools.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "service/core/clock.h"
#include "service/core/memory_change.h"
#include "service/core/remember_request.h"
#include "service/core/text.h"
#include "service/core/time_bound.h"
#include "service/mcp/memory_uri.h"
#include "service/mcp/resources.h"

namespace service {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

ojson typeEnum() {
  ojson types = ojson::array();
  for (const auto type : kMemoryTypes) types.push_back(std::string(type));
  return types;
}

ojson stringArray() { return ojson{{"type", "array"}, {"items", {{"type", "string"}}}}; }

// A memory's scope as an argument: of a remember (`asked`: "default" too) or of a change.
ojson scopeSchema(bool asked) {
  if (asked) {
    return {{"type", "string"},
            {"enum", {"private", "shared", "default"}},
            {"description",
             "Who may see it: \"private\" (you alone), \"shared\" (the team), or \"default\" (your own default,"
             " also what leaving it out gives)."}};
  }
  return {{"type", "string"},
          {"enum", {"private", "shared"}},
          {"description", "Make it private (you alone see it) or shared (the team does); only its author may."}};
}

ojson rememberInputSchema() {
  ojson properties;
  properties["content"] = {{"type", "string"},
                           {"minLength", 1},
                           {"description",
                            "The memory itself: one self-contained statement or section, Markdown allowed."}};
  properties["type"] = {{"type", "string"}, {"enum", typeEnum()}, {"description", "What kind of knowledge this is."}};
  properties["tags"] = stringArray();
  properties["tags"]["description"] =
      "Short labels for finding it again, e.g. \"db\" or \"project:shop\"; may be empty.";
  properties["tags"]["default"] = ojson::array();
  properties["confidence"] = {{"type", "number"},
                              {"minimum", 0},
                              {"maximum", 1},
                              {"default", limits::kDefaultConfidence},
                              {"description", "How sure this is, from 0 to 1 (default " +
                                                  ojson(limits::kDefaultConfidence).dump() + ")."}};
  properties["project"] = {{"type", "string"},
                           {"description", "The project it belongs to; leave out for what holds across projects."}};
  properties["server"] = {{"type", "string"},
                          {"description", "Who stores it (default \"" + std::string(kMcpDefaultServer) + "\")."}};
  properties["scope"] = scopeSchema(true);
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", {"content", "type"}}};
}

// The count of secrets masked in the content, present only when some were.
ojson maskedSchema() {
  return {{"type", "integer"},
          {"description", "Credentials found in the content and stored masked, as [redacted: KIND]."}};
}

ojson rememberOutputSchema() {
  return {{"type", "object"},
          {"properties",
           {{"id", {{"type", "integer"}}},
            {"uri", {{"type", "string"}}},
            {"duplicate", {{"type", "boolean"}}},
            {"masked", maskedSchema()}}},
          {"required", {"id", "uri", "duplicate"}}};
}

// The filters recall and listings share: project, type, tags and the window of the last update.
void addFilterProperties(ojson& properties) {
  properties["project"] = {{"type", "string"}, {"description", "Only memories of this project."}};
  properties["type"] = {{"type", "string"}, {"enum", typeEnum()}, {"description", "Only memories of this type."}};
  properties["tags"] = stringArray();
  properties["tags"]["description"] = "Only memories that carry every one of these tags.";
  properties["since"] = {{"type", "string"},
                         {"description", "Only memories last updated at or after this: a span back from now (7d, "
                                         "12h, 2w), a date (2026-03-01) or a time (2026-03-01T09:30:00Z)."}};
  properties["until"] = {{"type", "string"},
                         {"description", "Only memories last updated before this (a date: up to its end); the "
                                         "same forms as since."}};
}

ojson recallInputSchema() {
  ojson properties;
  properties["query"] = {{"type", "string"},
                         {"minLength", 1},
                         {"description", "Plain words to look for; no search syntax is needed or read."}};
  addFilterProperties(properties);
  properties["limit"] = {{"type", "integer"},
                         {"minimum", 1},
                         {"maximum", kMaxRecallLimit},
                         {"default", kDefaultRecallLimit},
                         {"description", "At most this many results."}};
  properties["min_score"] = {{"type", "number"},
                             {"minimum", 0},
                             {"maximum", 1},
                             {"default", 0},
                             {"description",
                              "Leave out results of a lower relevance (0 to 1: how much of the question a memory "
                              "matches, and how strongly). 0.3 leaves out memories that only share a word with it."}};
  properties["prefix"] = {{"type", "boolean"},
                          {"default", false},
                          {"description", "The last word also finds the words it begins (as it is typed)."}};
  properties["cursor"] = {{"type", "string"},
                          {"description", "The next_cursor of the page before, to go on down the ranking."}};
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", {"query"}}};
}

// One memory of a recall (with its snippet) or a listing.
ojson memoryItemSchema(bool withSnippet) {
  ojson item;
  item["type"] = "object";
  item["properties"] = {
      {"id", {{"type", "integer"}}},
      {"uri", {{"type", "string"}}},
      {"server", {{"type", "string"}}},
      {"project", {{"type", {"string", "null"}}}},
      {"type", {{"type", "string"}}},
      {"tags", stringArray()},
      {"confidence", {{"type", "number"}}},
      {"stored_at", {{"type", "string"}}},
      {"updated_at", {{"type", "string"}, {"description", "When it last changed (its stored_at until then)."}}},
      {"retired_at",
       {{"type", "string"}, {"description", "Set when its file no longer holds it: kept as history, hidden by default."}}},
      {"author", {{"type", "string"}, {"description", "The member who stored it (\"owner\": the service's own key)."}}},
      {"scope",
       {{"type", "string"},
        {"enum", {"private", "shared"}},
        {"description", "private: its author alone sees it; shared: the team does."}}},
  };
  item["required"] = {"id", "uri", "server", "project", "type", "tags", "confidence", "stored_at", "updated_at"};
  if (withSnippet) {
    item["properties"]["snippet"] = {{"type", "string"},
                                     {"description", "An extract of the content around its best match, as written."}};
    item["properties"]["highlights"] = {
        {"type", "array"},
        {"items", {{"type", "array"}, {"items", {{"type", "integer"}}}, {"minItems", 2}, {"maxItems", 2}}},
        {"description",
         "The matched words of the snippet: [start, length] in UTF-16 code units (as JavaScript indexes a string)."}};
    item["properties"]["relevance"] = {
        {"type", "number"},
        {"description", "0 to 1, comparable between questions: how much of the question it matches, by its words "
                        "or by its meaning."}};
    item["properties"]["found_by"] = {
        {"type", "string"},
        {"enum", {"words", "meaning", "both"}},
        {"description", "Found by the question's words, by its meaning (in other words or another language), or both."}};
    for (const char* field : {"snippet", "highlights", "relevance", "found_by"}) item["required"].push_back(field);
  }
  item["properties"]["content"] = {{"type", "string"}};
  item["properties"]["content_bytes"] = {{"type", "integer"}, {"description", "Length of the whole content."}};
  item["properties"]["truncated"] = {{"type", "boolean"}, {"description", "True when content was cut."}};
  for (const char* field : {"content", "content_bytes", "truncated"}) item["required"].push_back(field);
  return item;
}

ojson recallOutputSchema() {
  return {{"type", "object"},
          {"properties",
           {{"query", {{"type", "string"}}},
            {"count", {{"type", "integer"}}},
            {"total", {{"type", "integer"}, {"description", "Memories matching the query (and the filters)."}}},
            {"total_exact",
             {{"type", "boolean"}, {"description", "False when more memories than total match (it is counted so far)."}}},
            {"next_cursor", {{"type", {"string", "null"}}, {"description", "The next page's cursor; null on the last."}}},
            {"results", {{"type", "array"}, {"items", memoryItemSchema(true)}}}}},
          {"required", {"query", "count", "total", "total_exact", "next_cursor", "results"}}};
}

ojson forgetInputSchema() {
  return {{"type", "object"},
          {"properties",
           {{"id", {{"type", "integer"}, {"minimum", 1}, {"description", "The id a recall or remember answered."}}}}},
          {"required", {"id"}}};
}

ojson forgetOutputSchema() {
  return {{"type", "object"},
          {"properties", {{"id", {{"type", "integer"}}}, {"forgotten", {{"type", "boolean"}}}}},
          {"required", {"id", "forgotten"}}};
}

ojson listInputSchema() {
  ojson properties;
  addFilterProperties(properties);
  properties["limit"] = {{"type", "integer"},
                         {"minimum", 1},
                         {"maximum", limits::kToolListMax.value},
                         {"default", limits::kToolListDefault.value},
                         {"description", "At most this many memories."}};
  properties["cursor"] = {{"type", "string"},
                          {"description", "The next_cursor of the page before, to go on to older memories."}};
  properties["retired"] = {{"type", "string"},
                           {"enum", {"hide", "include", "only"}},
                           {"default", "hide"},
                           {"description", "Memories their files no longer hold (kept as history): left out, "
                                           "listed with the others, or listed alone."}};
  properties["revisions_of"] = {{"type", "integer"},
                                {"minimum", 1},
                                {"description", "List the texts this memory held before its changes (newest first) "
                                                "instead of memories."}};
  return {{"type", "object"}, {"properties", std::move(properties)}};
}

ojson listOutputSchema() {
  return {{"type", "object"},
          {"properties",
           {{"count", {{"type", "integer"}}},
            {"memories", {{"type", "array"}, {"items", memoryItemSchema(false)}}},
            {"next_cursor", {{"type", {"string", "null"}}, {"description", "Null on the last page."}}},
            {"revisions",
             {{"type", "array"},
              {"description", "With revisions_of: the texts the memory held before, newest first."},
              {"items",
               {{"type", "object"},
                {"properties",
                 {{"id", {{"type", "integer"}}},
                  {"type", {{"type", "string"}}},
                  {"content", {{"type", "string"}}},
                  {"updated_at", {{"type", "string"}}},
                  {"replaced_at", {{"type", "string"}}}}},
                {"required", {"id", "type", "content", "updated_at", "replaced_at"}}}}}}}},
          {"required", {"count", "memories", "next_cursor"}}};
}

ojson updateInputSchema() {
  ojson properties;
  properties["id"] = {{"type", "integer"}, {"minimum", 1}, {"description", "The memory to change."}};
  properties["content"] = {{"type", "string"}, {"minLength", 1}, {"description", "The new content."}};
  properties["type"] = {{"type", "string"}, {"enum", typeEnum()}, {"description", "The new type."}};
  properties["tags"] = stringArray();
  properties["tags"]["description"] = "The new tags; they replace the stored ones.";
  properties["project"] = {{"type", {"string", "null"}},
                           {"description", "The new project; null takes the memory out of any project."}};
  properties["confidence"] = {{"type", "number"},
                              {"minimum", 0},
                              {"maximum", 1},
                              {"description", "The new confidence."}};
  properties["scope"] = scopeSchema(false);
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", {"id"}}};
}

ojson updateOutputSchema() {
  return {{"type", "object"},
          {"properties",
           {{"id", {{"type", "integer"}}},
            {"uri", {{"type", "string"}}},
            {"changed", {{"type", "boolean"}}},
            {"masked", maskedSchema()}}},
          {"required", {"id", "uri", "changed"}}};
}

ojson textResult(const std::string& text) {
  return ojson{{"content", ojson::array({ojson{{"type", "text"}, {"text", text}}})}};
}

ojson errorResult(const std::string& message) {
  ojson result = textResult(message);
  result["isError"] = true;
  return result;
}

ojson successResult(const std::string& text, ojson structuredContent, bool structured) {
  ojson result = textResult(text);
  if (structured) result["structuredContent"] = std::move(structuredContent);
  result["isError"] = false;
  return result;
}

// A whole number from `value` (an integer, or a number with no fraction as JSON Schema's
// "integer" allows), or nothing.
std::optional<std::int64_t> wholeNumber(const json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
      return std::nullopt;
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.0e15) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

bool hasWord(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || (byte >= '0' && byte <= '9') || ((byte | 0x20) >= 'a' && (byte | 0x20) <= 'z')) return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += ", ";
    text += item;
  }
  return text;
}

// Tags as the texts show them, each on one line.
std::string joinedFields(const std::vector<std::string>& items) {
  std::vector<std::string> shown;
  for (const auto& item : items) shown.push_back(fieldText(item));
  return joined(shown);
}

// `text` on one line: each run of blanks and line ends becomes one blank.
std::string oneLine(std::string_view text) {
  std::string line;
  bool blank = false;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blank = !line.empty();
      continue;
    }
    if (blank) line += ' ';
    blank = false;
    line += c;
  }
  return line;
}

// A confidence as JSON writes it: 0.8, 1, 0.25.
std::string formatConfidence(double confidence) { return ojson(confidence).dump(); }

// The store's answer to a write, as the continuation the store calls takes it: handed over to
// where the call's answers are made (`post`) and turned into its result there by `render`, so
// that nothing but the hand-over runs on the store's writer thread.
template <class StoreResult>
std::function<void(StoreResult)> renderLater(const McpPost& post, McpToolDone done,
                                             std::function<ojson(const StoreResult&)> render) {
  return [post, done = std::move(done), render = std::move(render)](StoreResult result) mutable {
    std::function<void()> task = [done = std::move(done), render = std::move(render), result = std::move(result)] {
      ojson rendered;
      try {
        rendered = render(result);
      } catch (const std::exception& e) {
        rendered = errorResult(std::string("Internal error: ") + e.what());
      }
      done(std::move(rendered));
    };
    if (post) {
      post(std::move(task));
    } else {
      task();
    }
  };
}

// What a write's answer says of the secrets masked in its content: a sentence, and their count.
void noteMasked(const std::vector<SecretFinding>& masked, std::string& text, ojson& data) {
  if (masked.empty()) return;
  std::string summary = maskedSummary(masked);
  summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
  text += " " + summary + " before storing.";
  data["masked"] = masked.size();
}

ojson rememberResult(const InsertResult& stored, bool structured) {
  if (!stored.error.empty()) return errorResult("Nothing was stored: " + stored.error.message + ".");
  const std::string uri = memoryUri(stored.id);
  std::string text = stored.duplicate
                         ? "Memory " + std::to_string(stored.id) + " (" + uri +
                               ") already holds this content; its tags were merged and nothing new was stored."
                         : "Stored as memory " + std::to_string(stored.id) + " (" + uri + ").";
  ojson data{{"id", stored.id}, {"uri", uri}, {"duplicate", stored.duplicate}};
  noteMasked(stored.masked, text, data);
  return successResult(text, std::move(data), structured);
}

void runRemember(const McpToolCall& call, McpToolDone done) {
  const ParsedRequest parsed = parseRememberArguments(call.arguments, kMcpDefaultServer);
  if (!parsed.error.empty()) return done(errorResult("Nothing was stored: " + parsed.error + "."));
  Memory memory = parsed.memory;
  memory.author = call.caller.author();
  memory.scope = resolveScope(parsed.scope, call.caller);
  rememberMemoryThen(call.store, std::move(memory),
                     renderLater<InsertResult>(call.post, std::move(done),
                                               [structured = call.structured](const InsertResult& stored) {
                                                 return rememberResult(stored, structured);
                                               }));
}

// Reads the optional string member `name`; returns the error or "".
std::string optionalString(const json& arguments, const char* name, std::optional<std::string>& out) {
  const auto it = arguments.find(name);
  if (it == arguments.end() || it->is_null()) return {};
  if (!it->is_string()) return "\"" + std::string(name) + "\" must be a string";
  out = it->get<std::string>();
  return {};
}

// The filter's tags without repeats, in their first order, at most limits::kFilterTags of them:
// a repeated tag filters nothing more and must not cost more.
std::string readFilterTags(const json& arguments, std::vector<std::string>& out) {
  const auto tags = arguments.find("tags");
  if (tags == arguments.end() || tags->is_null()) return {};
  if (!tags->is_array()) return "\"tags\" must be an array of strings";
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < tags->size(); ++i) {
    if (!(*tags)[i].is_string()) return "\"tags[" + std::to_string(i) + "]\" must be a string";
    const std::string& tag = (*tags)[i].get_ref<const std::string&>();
    if (!seen.insert(tag).second) continue;
    if (out.size() >= limits::kFilterTags.bytes()) {
      return "\"tags\" may name at most " + std::to_string(limits::kFilterTags.value) + " different tags";
    }
    out.push_back(tag);
  }
  return {};
}

// The window of a recall or listing ("since", "until") as the store's timestamps; what is wrong
// with it, or "".
std::string readWindow(const json& arguments, std::optional<std::string>& since, std::optional<std::string>& until) {
  const std::string now = currentTimestamp();
  for (const auto& [name, end] : {std::pair{"since", TimeBoundEnd::since}, std::pair{"until", TimeBoundEnd::until}}) {
    std::optional<std::string> text;
    if (auto error = optionalString(arguments, name, text); !error.empty()) return error;
    if (!text) continue;
    TimeBound bound = parseTimeBound(*text, end, now);
    if (!bound.error.empty()) return bound.error;
    (end == TimeBoundEnd::since ? since : until) = std::move(bound.timestamp);
  }
  return {};
}

std::optional<std::int64_t> readCursor(const json& value);

std::string readRecallFilter(const json& arguments, SearchFilter& filter) {
  const auto query = arguments.find("query");
  if (query == arguments.end()) return "\"query\" is missing: give a few words to look for";
  if (!query->is_string()) return "\"query\" must be a string";
  filter.query = query->get<std::string>();
  if (filter.query.size() > kMaxRecallQueryBytes) {
    return "\"query\" is longer than " + std::to_string(kMaxRecallQueryBytes) + " bytes; use a few words";
  }
  if (!hasWord(filter.query)) return "\"query\" must contain at least one word";
  if (auto error = optionalString(arguments, "project", filter.project); !error.empty()) return error;
  if (auto error = optionalString(arguments, "type", filter.type); !error.empty()) return error;
  if (filter.type && !isMemoryType(*filter.type)) {
    std::vector<std::string> names(kMemoryTypes.begin(), kMemoryTypes.end());
    return "\"type\" must be one of " + joined(names);
  }
  if (auto error = readFilterTags(arguments, filter.tags); !error.empty()) return error;
  if (auto error = readWindow(arguments, filter.since, filter.until); !error.empty()) return error;
  filter.limit = kDefaultRecallLimit;
  if (const auto limit = arguments.find("limit"); limit != arguments.end() && !limit->is_null()) {
    const auto value = wholeNumber(*limit);
    if (!value || *value < 1 || *value > kMaxRecallLimit) {
      return "\"limit\" must be a whole number from 1 to " + std::to_string(kMaxRecallLimit);
    }
    filter.limit = static_cast<int>(*value);
  }
  if (const auto floor = arguments.find("min_score"); floor != arguments.end() && !floor->is_null()) {
    if (!floor->is_number() || floor->get<double>() < 0 || floor->get<double>() > 1) {
      return "\"min_score\" must be a number from 0 to 1";
    }
    filter.minScore = floor->get<double>();
  }
  if (const auto prefix = arguments.find("prefix"); prefix != arguments.end() && !prefix->is_null()) {
    if (!prefix->is_boolean()) return "\"prefix\" must be true or false";
    filter.prefix = prefix->get<bool>();
  }
  if (const auto cursor = arguments.find("cursor"); cursor != arguments.end() && !cursor->is_null()) {
    const auto offset = readCursor(*cursor);
    if (!offset || *offset + filter.limit > kSearchDepth) {
      return "\"cursor\" must be the next_cursor of a page before (a search pages down to its " +
             std::to_string(kSearchDepth) + "th result)";
    }
    filter.offset = static_cast<int>(*offset);
  }
  return {};
}

// One memory as recall and tolv_list show it: the structured item, and its lines of text after
// `head` (recall's rank; empty in a listing); with a `snippet`, the matched words too.
ojson memoryItem(const StoredMemory& row, std::size_t maxBytes, const std::string& head, const SearchHit* hit,
                 std::string& text) {
  const std::string& content = row.memory.content;
  const std::string_view shown = cutUtf8(content, maxBytes);
  const bool truncated = shown.size() < content.size();
  const std::string uri = memoryUri(row.id);
  ojson item;
  item["id"] = row.id;
  item["uri"] = uri;
  item["server"] = row.memory.server;
  item["project"] = row.memory.project ? ojson(*row.memory.project) : ojson(nullptr);
  item["type"] = row.memory.type;
  item["tags"] = row.memory.tags;
  item["confidence"] = row.memory.confidence;
  item["stored_at"] = row.storedAt;
  item["updated_at"] = row.updatedAt.empty() ? row.storedAt : row.updatedAt;
  if (row.retiredAt) item["retired_at"] = *row.retiredAt;
  item["author"] = row.memory.author;
  item["scope"] = scopeName(row.memory.scope);
  if (hit != nullptr) {
    item["snippet"] = hit->snippet;
    ojson ranges = ojson::array();
    for (const auto& [start, length] : utf16Highlights(*hit)) ranges.push_back(ojson::array({start, length}));
    item["highlights"] = std::move(ranges);
    item["relevance"] = std::round(hit->relevance * 1000) / 1000;
    item["found_by"] = foundBy(*hit);
  }
  item["content"] = std::string(shown);
  item["content_bytes"] = content.size();
  item["truncated"] = truncated;

  text += "\n\n" + head + "memory " + std::to_string(row.id) + " · " + row.memory.type;
  if (row.memory.project) text += " · project " + fieldText(*row.memory.project);
  if (!row.memory.tags.empty()) text += " · tags " + joinedFields(row.memory.tags);
  text += " · confidence " + formatConfidence(row.memory.confidence) + " · stored " + row.storedAt;
  if (!row.memory.author.empty()) text += " by " + row.memory.author;
  if (row.memory.scope == MemoryScope::private_) text += " · private";
  if (!row.updatedAt.empty() && row.updatedAt != row.storedAt) text += " · updated " + row.updatedAt;
  if (row.retiredAt) text += " · retired " + *row.retiredAt;
  if (hit != nullptr) text += "\n   match: " + oneLine(markedSnippet(*hit));
  text += "\n\n" + std::string(shown);
  if (truncated) {
    text += "\n[cut at " + std::to_string(shown.size()) + " of " + std::to_string(content.size()) + " bytes; read " +
            uri + " for the whole memory]";
  }
  return item;
}

ojson runRecall(const McpToolCall& call) {
  SearchFilter filter;
  if (auto error = readRecallFilter(call.arguments, filter); !error.empty())
    return errorResult("Nothing was searched: " + error + ".");
  filter.viewer = call.caller.viewer();
  const SearchResult found = searchMemories(call.store, filter);
  if (!found.error.empty()) return errorResult("The store failed to search: " + found.error.message);

  const std::size_t maxBytes = call.recallChars > 0 ? static_cast<std::size_t>(call.recallChars) : 0;
  ojson results = ojson::array();
  std::string text = found.hits.empty() ? "No memory matches " + dumpJson(ojson(filter.query)) + "."
                                        : std::to_string(found.hits.size()) +
                                              (found.hits.size() == 1 ? " memory matches " : " memories match ") +
                                              dumpJson(ojson(filter.query)) + ", best first:";
  int rank = 0;
  for (const SearchHit& hit : found.hits) {
    results.push_back(memoryItem(hit.row, maxBytes, std::to_string(filter.offset + ++rank) + ". ", &hit, text));
  }
  const std::size_t count = found.hits.size();
  const ojson next = found.more ? ojson(std::to_string(filter.offset + static_cast<int>(count))) : ojson(nullptr);
  if (found.more) text += "\n\nMore follow: call again with cursor " + next.get<std::string>() + ".";
  return successResult(text,
                       ojson{{"query", filter.query},
                             {"count", count},
                             {"total", found.total},
                             {"total_exact", found.totalExact},
                             {"next_cursor", next},
                             {"results", std::move(results)}},
                       call.structured);
}

// A keyset cursor: the id the next page starts below, as decimal text.
std::optional<std::int64_t> readCursor(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  std::int64_t id = 0;
  // Past the largest id (19 digits of 9) it names no page: refused, not thrown.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc() || end != text.data() + text.size() || id < 1) return std::nullopt;
  return id;
}

// tolv_list with revisions_of: the memory itself and the texts it held before.
ojson listRevisions(const McpToolCall& call, std::int64_t id) {
  const GetResult got = getMemory(call.store, id, call.caller.viewer());
  if (got.error.code == StoreCode::notFound) return errorResult("No memory has id " + std::to_string(id) + ".");
  if (!got.error.empty()) return errorResult("The store failed to read: " + got.error.message);
  const RevisionsResult found = memoryRevisions(call.store, id, call.caller.viewer());
  if (!found.error.empty()) return errorResult("The store failed to read revisions: " + found.error.message);
  const std::size_t maxBytes = call.recallChars > 0 ? static_cast<std::size_t>(call.recallChars) : 0;
  std::string text = "Memory " + std::to_string(id) + " as it is now, then the " +
                     std::to_string(found.revisions.size()) + " texts it held before, newest first:";
  ojson memories = ojson::array();
  memories.push_back(memoryItem(*got.memory, maxBytes, "", nullptr, text));
  ojson revisions = ojson::array();
  for (const Revision& r : found.revisions) {
    const std::string shown(cutUtf8(r.content, maxBytes));
    revisions.push_back(ojson{{"id", r.id},
                              {"type", r.type},
                              {"content", shown},
                              {"updated_at", r.updatedAt},
                              {"replaced_at", r.replacedAt}});
    text += "\n\nrevision " + std::to_string(r.id) + " · " + r.type + " · held from " + r.updatedAt + " until " +
            r.replacedAt + "\n\n" + shown;
  }
  return successResult(text,
                       ojson{{"count", 1},
                             {"memories", std::move(memories)},
                             {"next_cursor", nullptr},
                             {"revisions", std::move(revisions)}},
                       call.structured);
}

ojson runList(const McpToolCall& call) {
  const json& arguments = call.arguments;
  ListFilter filter;
  std::string error = optionalString(arguments, "project", filter.project);
  if (error.empty()) error = optionalString(arguments, "type", filter.type);
  if (error.empty() && filter.type && !isMemoryType(*filter.type)) {
    error = "\"type\" must be one of " + memoryTypeList();
  }
  if (error.empty()) error = readFilterTags(arguments, filter.tags);
  filter.limit = limits::kToolListDefault.number();
  if (const auto limit = arguments.find("limit"); error.empty() && limit != arguments.end() && !limit->is_null()) {
    const auto value = wholeNumber(*limit);
    if (!value || *value < 1 || *value > limits::kToolListMax.value) {
      error = "\"limit\" must be a whole number from 1 to " + std::to_string(limits::kToolListMax.value);
    } else {
      filter.limit = static_cast<int>(*value);
    }
  }
  if (const auto cursor = arguments.find("cursor"); error.empty() && cursor != arguments.end() && !cursor->is_null()) {
    filter.beforeId = readCursor(*cursor);
    if (!filter.beforeId) error = "\"cursor\" must be the next_cursor a listing answered";
  }
  if (error.empty()) error = readWindow(arguments, filter.since, filter.until);
  std::optional<std::string> retired;
  if (error.empty()) error = optionalString(arguments, "retired", retired);
  if (error.empty() && retired) {
    if (*retired == "include") {
      filter.retired = RetiredMemories::included;
    } else if (*retired == "only") {
      filter.retired = RetiredMemories::only;
    } else if (*retired != "hide") {
      error = "\"retired\" must be one of hide, include, only";
    }
  }
  if (const auto of = arguments.find("revisions_of"); error.empty() && of != arguments.end() && !of->is_null()) {
    const auto id = wholeNumber(*of);
    if (!id || *id < 1) return errorResult("Nothing was listed: \"revisions_of\" must be a memory id.");
    return listRevisions(call, *id);
  }
  if (!error.empty()) return errorResult("Nothing was listed: " + error + ".");
  const int pageSize = filter.limit;
  filter.limit = pageSize + 1;  // one more tells whether a next page exists
  filter.viewer = call.caller.viewer();
  ListResult listed = listMemories(call.store, filter);
  if (!listed.error.empty()) return errorResult("The store failed to list: " + listed.error.message);
  const bool more = static_cast<int>(listed.memories.size()) > pageSize;
  if (more) listed.memories.resize(static_cast<std::size_t>(pageSize));

  const std::size_t maxBytes = call.recallChars > 0 ? static_cast<std::size_t>(call.recallChars) : 0;
  std::string text = listed.memories.empty()
                         ? std::string("No memory is stored that passes the filter.")
                         : std::to_string(listed.memories.size()) +
                               (listed.memories.size() == 1 ? " memory" : " memories") + ", newest first:";
  ojson memories = ojson::array();
  for (const StoredMemory& row : listed.memories) memories.push_back(memoryItem(row, maxBytes, "", nullptr, text));
  ojson next = nullptr;
  if (more) {
    next = std::to_string(listed.memories.back().id);
    text += "\n\nOlder memories follow: call tolv_list again with cursor " + dumpJson(next) + ".";
  }
  const std::size_t count = listed.memories.size();
  return successResult(text,
                       ojson{{"count", count}, {"memories", std::move(memories)}, {"next_cursor", std::move(next)}},
                       call.structured);
}

// Reads the "id" of a call on one memory into `id`; what is wrong with it, or "".
std::string readMemoryId(const json& arguments, std::int64_t& id) {
  const auto member = arguments.find("id");
  if (member == arguments.end()) return "\"id\" is missing";
  const auto value = wholeNumber(*member);
  if (!value || *value < 1) return "\"id\" must be a whole number from 1";
  id = *value;
  return {};
}

ojson updateResult(std::int64_t id, const UpdateResult& updated, bool structured) {
  if (updated.error.code == StoreCode::notFound) {
    return errorResult("No memory has id " + std::to_string(id) + "; nothing was changed.");
  }
  if (updated.error.code == StoreCode::conflict) {
    return errorResult("Nothing was changed: memory " + std::to_string(updated.conflictId) +
                       " already holds that content for the same server and project.");
  }
  if (updated.error.code == StoreCode::badInput) return errorResult("Nothing was changed: " + updated.error.message + ".");
  if (!updated.error.empty()) return errorResult("The store failed, nothing was changed: " + updated.error.message);
  const std::string uri = memoryUri(id);
  std::string text = "Changed memory " + std::to_string(id) + " (" + uri + ") in place.";
  ojson data{{"id", id}, {"uri", uri}, {"changed", true}};
  noteMasked(updated.masked, text, data);
  return successResult(text, std::move(data), structured);
}

void runUpdate(const McpToolCall& call, McpToolDone done) {
  std::int64_t id = 0;
  if (auto error = readMemoryId(call.arguments, id); !error.empty()) {
    return done(errorResult("Nothing was changed: " + error + "."));
  }
  ParsedChange parsed = parseMemoryChange(call.arguments, ChangeIdMember::allowed);
  if (!parsed.error.empty()) return done(errorResult("Nothing was changed: " + parsed.error + "."));
  updateMemoryThen(call.store, id, std::move(parsed.change), call.caller.viewer(),
                   renderLater<UpdateResult>(call.post, std::move(done),
                                             [id, structured = call.structured](const UpdateResult& updated) {
                                               return updateResult(id, updated, structured);
                                             }));
}

ojson forgetResult(std::int64_t id, const ForgetResult& forgotten, bool structured) {
  if (forgotten.error.code == StoreCode::notFound) {
    return errorResult("No memory has id " + std::to_string(id) + "; nothing was forgotten.");
  }
  if (!forgotten.error.empty()) {
    return errorResult("The store failed, nothing was forgotten: " + forgotten.error.message);
  }
  return successResult("Forgot memory " + std::to_string(id) + ".", ojson{{"id", id}, {"forgotten", true}},
                       structured);
}

void runForget(const McpToolCall& call, McpToolDone done) {
  std::int64_t id = 0;
  if (auto error = readMemoryId(call.arguments, id); !error.empty()) {
    return done(errorResult("Nothing was forgotten: " + error + "."));
  }
  forgetMemoryThen(call.store, id, call.caller.viewer(),
                   renderLater<ForgetResult>(call.post, std::move(done),
                                             [id, structured = call.structured](const ForgetResult& forgotten) {
                                               return forgetResult(id, forgotten, structured);
                                             }));
}

// A handler of a tool whose result is there when `run` returns.
template <ojson (*run)(const McpToolCall&)>
void answerAtOnce(const McpToolCall& call, McpToolDone done) {
  done(run(call));
}

constexpr McpToolEntry kTools[] = {
    {kRememberTool, "Remember",
     "Store one durable piece of knowledge (a decision, convention, bug and its fix, plan, architecture note, "
     "research finding or observation) so later sessions can recall it. Storing the same content again for "
     "the same project merges the tags instead of adding a copy.",
     rememberInputSchema, rememberOutputSchema, false, false, true, runRemember},
    {kRecallTool, "Recall",
     "Search the stored memories by full-text relevance and return the best matches first, each with its id, "
     "type, project, tags, confidence, time stored, a snippet around the best match (the text marks the matched "
     "words between ** and **; the structured result gives them as highlights), its relevance from 0 to 1, and "
     "the content. Use plain words; optional filters narrow by project, type and tags; min_score leaves out weak "
     "matches (0.3: memories that only share a word with the question); since and until narrow it in time; "
     "next_cursor pages on.",
     recallInputSchema, recallOutputSchema, true, false, true, answerAtOnce<runRecall>},
    {kListTool, "List",
     "List stored memories newest first, without a query: everything about a project, or of one type, or "
     "carrying given tags. A page holds up to limit memories; pass its next_cursor to get the older ones.",
     listInputSchema, listOutputSchema, true, false, true, answerAtOnce<runList>},
    {kUpdateTool, "Update",
     "Change a stored memory in place (same id): its content, type, tags, project or confidence. Give only "
     "what changes; tags replace the stored ones. Use it when a memory is partly outdated rather than "
     "wrong.",
     updateInputSchema, updateOutputSchema, false, true, true, runUpdate},
    {kForgetTool, "Forget", "Delete one stored memory by its id, for knowledge that is wrong or no longer holds.",
     forgetInputSchema, forgetOutputSchema, false, true, true, runForget},
};

}  // namespace

std::span<const McpToolEntry> mcpTools() { return kTools; }

const McpToolEntry* findMcpTool(std::string_view name) {
  for (const McpToolEntry& tool : kTools) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

ojson mcpToolList(bool structured) {
  ojson tools = ojson::array();
  for (const McpToolEntry& entry : kTools) {
    ojson tool;
    tool["name"] = std::string(entry.name);
    if (structured) tool["title"] = std::string(entry.title);
    tool["description"] = std::string(entry.description);
    tool["inputSchema"] = entry.inputSchema();
    if (structured) tool["outputSchema"] = entry.outputSchema();
    tool["annotations"] = ojson{{"title", std::string(entry.title)},
                                {"readOnlyHint", entry.readOnly},
                                {"destructiveHint", entry.destructive},
                                {"idempotentHint", entry.idempotent},
                                {"openWorldHint", false}};
    tools.push_back(std::move(tool));
  }
  return tools;
}

void runMcpTool(const McpToolEntry& tool, const McpToolCall& call, McpToolDone done) {
  if (!call.arguments.is_object()) {
    done(errorResult("The arguments must be an object."));
    return;
  }
  tool.run(call, std::move(done));
}

ojson callMcpTool(Store& store, int recallChars, std::string_view name, const json& arguments, bool structured,
                  const Caller& caller) {
  const McpToolEntry* tool = findMcpTool(name);
  if (tool == nullptr) return errorResult("Unknown tool " + dumpJson(ojson(std::string(name))) + ".");
  // A write's result is rendered here, on the thread that waits for it.
  McpTaskQueue here;
  std::optional<ojson> result;
  runMcpTool(*tool, McpToolCall{store, arguments, recallChars, structured, caller, here.poster()},
             [&result](ojson answer) { result = std::move(answer); });
  while (!result) {
    here.waitPosted();
    here.runPosted();
  }
  return std::move(*result);
}

}  // namespace service
