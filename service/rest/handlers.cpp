// The service's answers to its two endpoints and to everything else; a listing too long to be
// made whole is made as its client takes it.
#include "service/rest/handlers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "service/core/clock.h"
#include "service/core/key.h"
#include "service/core/remember_request.h"
#include "service/core/text.h"
#include "service/core/time_bound.h"

namespace service {

namespace {

// Members are written in the order given, so answers read {"success":…,"error":…}.
using json = nlohmann::ordered_json;

Reply jsonReply(int status, const json& body) { return Reply{status, dumpJson(body), {}}; }

// The value of the last occurrence of `name`, if any.
const std::string* lastParam(const QueryParams& params, const std::string& name) {
  const auto [first, last] = params.equal_range(name);
  if (first == last) return nullptr;
  return &std::prev(last)->second;
}

// What one store call of a listing's first pass reads at most, after the first page.
constexpr std::size_t kPlanPageBytes = 256 * 1024;

// The memories a listing holds, as one call of listMemories with the listing's bound would list
// them, found page by page so that no more than a page is read at once: their ids and content
// sizes, or, when they all came in the first page (no more than an answer made whole holds), the
// rows themselves.
struct ListingPlan {
  std::optional<ListResult> whole;
  std::vector<std::int64_t> ids;   // in the listing's order
  std::vector<std::string> updatedAts;  // of each, for a listing in updated order
  std::vector<std::size_t> sizes;  // of each one's content, as listed (cut, for a first one cut)
  bool more = false;               // the bound ended it: older memories may follow
  bool firstCut = false;           // its one memory is larger than the bound, and comes cut
  StoreError error;
};

ListingPlan planListing(Store& store, ListFilter filter, std::size_t bound) {
  ListingPlan plan;
  const auto limit = static_cast<std::size_t>(filter.limit);
  std::size_t used = 0;
  const auto add = [&](const StoredMemory& row) {
    plan.ids.push_back(row.id);
    plan.sizes.push_back(row.memory.content.size());
    used += row.memory.content.size();
    filter.beforeId = row.id;
    if (filter.order == ListOrder::updated) {
      plan.updatedAts.push_back(row.updatedAt);
      filter.beforeUpdated = row.updatedAt;
    }
  };
  for (bool first = true;; first = false) {
    const std::size_t left = bound - used;
    const std::size_t page = std::min(left, first ? kAnswerWholeBytes : kPlanPageBytes);
    filter.limit = static_cast<int>(limit - plan.ids.size());
    filter.contentBytesTotal = page;
    ListResult got = listMemories(store, filter);
    if (!got.error.empty()) {
      plan.error = got.error;
      return plan;
    }
    // It ended within the first page, by its limit or the end of the memories, or by its own bound.
    if (first && (!got.more || page == left)) {
      plan.whole = std::move(got);
      return plan;
    }
    if (got.firstCut && page < left) {
      // A memory larger than the page: asked again alone, under what is left of the bound.
      filter.limit = 1;
      filter.contentBytesTotal = left;
      got = listMemories(store, filter);
      if (!got.error.empty()) {
        plan.error = got.error;
        return plan;
      }
      if (!got.firstCut) {
        // It fits: the listing goes on after it (or ends, when it went meanwhile and none is left).
        if (got.memories.empty()) return plan;
        add(got.memories.front());
        if (plan.ids.size() >= limit) return plan;
        continue;
      }
    }
    if (got.firstCut) {
      // Larger than what is left: the listing ends before it, or, as its first, with it cut.
      if (plan.ids.empty()) {
        add(got.memories.front());
        plan.firstCut = true;
      }
      plan.more = true;
      return plan;
    }
    for (const auto& row : got.memories) add(row);
    if (plan.ids.size() >= limit) return plan;
    if (got.more && page == left) {
      plan.more = true;
      return plan;
    }
    if (!got.more) return plan;  // no more memories
  }
}

// A listing too long to be made whole, made part by part from the plan: each part reads the
// next memories of the plan, about a part's worth, in one store call, and writes them as the
// listing made whole would ({"success":true,"count":N,"memories":[…],"next_before_id":ID}); with
// a cut for each content (`chars`), only as much of each is read. A memory of the plan that is
// gone when its part is made (forgotten, or changed out of the listing's filter) breaks the
// answer off: the count it began with would not hold.
class ListingParts final : public BodyProducer {
 public:
  // A memory's item, from its row and the size its content was listed with.
  using Item = std::function<json(const StoredMemory&, std::size_t)>;
  ListingParts(Store& store, ListFilter filter, ListingPlan plan, std::size_t bound, std::size_t chars, Item item,
               std::string end)
      : store_(store), filter_(std::move(filter)), plan_(std::move(plan)), bound_(bound), item_(std::move(item)),
        end_(std::move(end)) {
    filter_.contentBytesEach = chars;
  }

  bool next(std::string& out) override {
    const std::vector<std::int64_t>& ids = plan_.ids;
    // This part: from the next memory on, as many as hold about a part.
    std::size_t until = at_;
    for (std::size_t bytes = 0; until < ids.size() && (until == at_ || bytes + plan_.sizes[until] <= kAnswerPartBytes);
         ++until) {
      bytes += plan_.sizes[until];
    }
    const bool byUpdate = filter_.order == ListOrder::updated;
    // True when `row` comes after the plan's memory `i` in the listing's order.
    const auto after = [&](const StoredMemory& row, std::size_t i) {
      if (!byUpdate || row.updatedAt == plan_.updatedAts[i]) return row.id < ids[i];
      return row.updatedAt < plan_.updatedAts[i];
    };
    while (at_ < until) {
      filter_.beforeId = ids[at_] + 1;
      if (byUpdate) filter_.beforeUpdated = plan_.updatedAts[at_];
      filter_.limit = static_cast<int>(until - at_);
      filter_.contentBytesTotal = plan_.firstCut ? bound_ : 0;
      const ListResult got = listMemories(store_, filter_);
      if (!got.error.empty()) throw std::runtime_error(got.error.message);
      if (got.memories.empty() || got.memories.front().id != ids[at_]) throw std::runtime_error("a listed memory is gone");
      for (const auto& row : got.memories) {
        if (at_ == until || after(row, at_)) break;  // the rest is read again (or was gone: found next time)
        if (row.id != ids[at_]) continue;              // one that came meanwhile: not of this listing
        if (at_ > 0) out += ',';
        json item = item_(row, plan_.sizes[at_]);
        if (plan_.firstCut) item["truncated"] = true;
        out += dumpJson(item);
        ++at_;
      }
    }
    if (at_ < ids.size()) return true;
    out += end_;
    return false;
  }

  std::size_t heldBytes() const override {
    std::size_t held = sizeof *this + plan_.ids.capacity() * sizeof(std::int64_t) +
                       plan_.sizes.capacity() * sizeof(std::size_t);
    for (const auto& at : plan_.updatedAts) held += sizeof at + at.capacity();
    return held;
  }

 private:
  Store& store_;
  ListFilter filter_;
  ListingPlan plan_;
  std::size_t bound_;
  Item item_;
  std::string end_;
  std::size_t at_ = 0;  // the next memory of the plan to write
};

}  // namespace

StoreFailureStatus storeFailureStatus(StoreCode code) {
  switch (code) {
    case StoreCode::ok: break;
    case StoreCode::notFound: return {404, false};
    case StoreCode::badInput: return {400, false};
    case StoreCode::conflict: return {409, false};
    // The database is away for a moment: asked again in a second, the call may succeed.
    case StoreCode::unavailable: return {503, true};
    // Writes are refused until the service is restarted: unavailable, but not for a second.
    case StoreCode::writesRefused: return {503, false};
    // What did not fit is not stored; smaller writes, and reads, go on.
    case StoreCode::full: return {500, false};
    case StoreCode::failed: break;
  }
  return {500, false};
}

Reply storeFailure(const StoreError& error) {
  const StoreFailureStatus status = storeFailureStatus(error.code);
  Reply reply = errorReply(status.status, error.message);
  if (status.retrySoon) reply.headers.emplace_back("Retry-After", "1");
  return reply;
}

nlohmann::ordered_json memoryJson(const StoredMemory& row) {
  json item;
  item["id"] = row.id;
  item["server"] = row.memory.server;
  item["type"] = row.memory.type;
  item["project"] = row.memory.project ? json(*row.memory.project) : json(nullptr);
  item["tags"] = row.memory.tags;
  item["confidence"] = row.memory.confidence;
  item["stored_at"] = row.storedAt;
  item["updated_at"] = row.updatedAt.empty() ? row.storedAt : row.updatedAt;
  if (row.retiredAt) item["retired_at"] = *row.retiredAt;
  item["author"] = row.memory.author;
  item["scope"] = scopeName(row.memory.scope);
  item["content"] = row.memory.content;
  return item;
}

std::optional<std::int64_t> parseMemoryId(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || text.front() == '+' || ec != std::errc() || ptr != end || value < 1) return std::nullopt;
  return value;
}

Reply badMemoryId(std::string_view id) {
  return errorReply(400, "a memory id is a whole number from 1 up; got " + dumpJson(json(std::string(id))));
}

Reply errorReply(int status, std::string_view message) {
  return jsonReply(status, json{{"success", false}, {"error", std::string(message)}});
}

namespace {

// The memory a remember call asks to store, or the answer that refuses it.
// A call that names no scope is the importer's (whose exchange has none): `importScope` decides.
std::optional<Reply> readToolsCall(const Caller& caller, ScopeRequest importScope, std::string_view body,
                                   Memory& memory) {
  if (body.size() > kMaxBodyBytes) return errorReply(413, "request body is larger than " + formatSize(kMaxBodyBytes));
  ParsedRequest request = parseRememberRequest(body);
  if (!request.error.empty()) return errorReply(400, request.error);
  memory = std::move(request.memory);
  memory.author = caller.author();
  memory.scope = resolveScope(request.scope, caller, importScope);
  return std::nullopt;
}

// The answer to a remember call the store has answered.
Reply storedReply(const InsertResult& stored) {
  if (!stored.error.empty()) return storeFailure(stored.error);
  // {"success":true,"id":N} or {"success":true,"id":N,"duplicate":true}, as dumpJson writes it;
  // "masked":N when secrets were masked before storing.
  std::string body = "{\"success\":true,\"id\":" + std::to_string(stored.id);
  if (stored.duplicate) body += ",\"duplicate\":true";
  if (!stored.masked.empty()) body += ",\"masked\":" + std::to_string(stored.masked.size());
  body += "}";
  return Reply{200, std::move(body), {}};
}

}  // namespace

Reply handleToolsCall(const ServiceContext& context, const Caller& caller, std::string_view body, WriteOn where) {
  Memory memory;
  if (auto refused = readToolsCall(caller, context.importScope, body, memory)) return *refused;
  Reply reply;
  reply.later = [store = context.store, memory = std::move(memory), where](std::shared_ptr<LaterReply> answer) mutable {
    // The writer hands the result over; the answer is built as it is written out.
    rememberMemoryThen(
        *store, std::move(memory),
        [answer = std::move(answer)](InsertResult stored) {
          answer->sendBuilt([stored = std::move(stored)] { return storedReply(stored); }, LaterReply::Build::light);
        },
        where);
  };
  return reply;
}

// What a search adds to a memory's item: the snippet and its highlights (none for a memory
// found by meaning alone), the lexical score (lower is better; 0 by meaning alone), the
// relevance (0 to 1, higher is better), which list found it and, by meaning, the similarity.
void addSearchFields(json& answer, const SearchHit& hit) {
  answer["snippet"] = hit.snippet;
  json ranges = json::array();
  for (const auto& [start, length] : utf16Highlights(hit)) ranges.push_back(json::array({start, length}));
  answer["highlights"] = std::move(ranges);
  answer["score"] = hit.score;
  answer["relevance"] = hit.relevance;
  answer["found_by"] = foundBy(hit);
  if (hit.byMeaning) answer["similarity"] = std::round(static_cast<double>(hit.similarity) * 1e4) / 1e4;
}

Reply handleListMemories(const ServiceContext& context, const Caller& caller, const QueryParams& params) {
  for (const auto& [name, value] : params) {
    if (name != "q" && name != "project" && name != "type" && name != "limit" && name != "tag" && name != "before" &&
        name != "before_id" && name != "chars" && name != "author" && name != "since" && name != "until" &&
        name != "include" && name != "min_score" && name != "prefix" && name != "offset" && name != "by" &&
        name != "no_project" && name != "sort" && name != "before_updated" && name != "only") {
      return errorReply(400, "unknown query parameter " + dumpJson(json(name)) +
                                 "; use q, project, no_project, type, tag, author, since, until, include, only,"
                                 " sort, before, before_id, before_updated, chars, limit, min_score, prefix, offset"
                                 " or by");
    }
  }
  const std::string now = currentTimestamp();
  std::optional<std::string> since;
  std::optional<std::string> until;
  for (const auto& [name, end] : {std::pair{"since", TimeBoundEnd::since}, std::pair{"until", TimeBoundEnd::until}}) {
    const std::string* text = lastParam(params, name);
    if (text == nullptr) continue;
    TimeBound bound = parseTimeBound(*text, end, now);
    if (!bound.error.empty()) return errorReply(400, bound.error);
    (end == TimeBoundEnd::since ? since : until) = std::move(bound.timestamp);
  }
  RetiredMemories retired = RetiredMemories::hidden;
  if (const std::string* include = lastParam(params, "include")) {
    if (*include != "retired") return errorReply(400, "\"include\" takes one value: retired");
    retired = RetiredMemories::included;
  }
  if (const std::string* only = lastParam(params, "only")) {
    if (*only != "retired") return errorReply(400, "\"only\" takes one value: retired");
    retired = RetiredMemories::only;
  }
  const std::string* sort = lastParam(params, "sort");
  if (sort != nullptr && *sort != "relevance" && *sort != "newest" && *sort != "updated") {
    return errorReply(400, "\"sort\" must be relevance, newest or updated");
  }
  ListFilter filter;
  if (const std::string* none = lastParam(params, "no_project")) {
    if (*none != "true" && *none != "false") return errorReply(400, "\"no_project\" must be true or false");
    filter.noProject = *none == "true";
    if (filter.noProject && lastParam(params, "project") != nullptr) {
      return errorReply(400, "\"no_project\" and \"project\" exclude each other");
    }
  }
  filter.viewer = caller.viewer();
  filter.limit = kDefaultListLimit;
  filter.since = since;
  filter.until = until;
  filter.retired = retired;
  if (const std::string* project = lastParam(params, "project")) filter.project = *project;
  if (const std::string* author = lastParam(params, "author")) filter.author = *author;
  if (const std::string* type = lastParam(params, "type")) {
    if (!isMemoryType(*type)) return errorReply(400, "\"type\" must be one of the seven memory types");
    filter.type = *type;
  }
  if (const std::string* limit = lastParam(params, "limit")) {
    int value = 0;
    const char* end = limit->data() + limit->size();
    const auto [ptr, ec] = std::from_chars(limit->data(), end, value);
    if (limit->empty() || ec != std::errc() || ptr != end || value < 1 || value > kMaxListLimit) {
      return errorReply(400, "\"limit\" must be a whole number from 1 to " + std::to_string(kMaxListLimit));
    }
    filter.limit = value;
  }
  const auto [firstTag, lastTag] = params.equal_range("tag");
  for (auto it = firstTag; it != lastTag; ++it) filter.tags.push_back(it->second);
  // "before" and "before_id" are one cursor under two names: memories with a smaller id.
  const std::string* before = lastParam(params, "before_id");
  if (before == nullptr) before = lastParam(params, "before");
  if (before != nullptr) {
    std::int64_t value = 0;
    const char* end = before->data() + before->size();
    const auto [ptr, ec] = std::from_chars(before->data(), end, value);
    if (before->empty() || ec != std::errc() || ptr != end || value < 1) {
      return errorReply(400, "\"before_id\" must be a memory id (a whole number from 1)");
    }
    filter.beforeId = value;
  }
  if (const std::string* updated = lastParam(params, "before_updated")) {
    if (sort == nullptr || *sort != "updated") {
      return errorReply(400, "\"before_updated\" pages a listing in updated order (sort=updated)");
    }
    if (updated->empty() || !isUtf8(*updated)) return errorReply(400, "\"before_updated\" must be a memory's updated_at");
    filter.beforeUpdated = *updated;
  }
  // "chars": each content cut to at most this many bytes (never inside a character), for a
  // client that shows excerpts only.
  std::size_t chars = 0;
  if (const std::string* text = lastParam(params, "chars")) {
    const char* end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, chars);
    if (text->empty() || ec != std::errc() || ptr != end || chars < 1) {
      return errorReply(400, "\"chars\" must be a whole number from 1 up");
    }
  }
  // `listed`: the size of the content as listed, of which the row may hold only the first bytes.
  const auto item = [chars](const StoredMemory& row, std::size_t listed) {
    json out = memoryJson(row);
    if (chars > 0 && listed > chars) {
      out["content"] = std::string(cutUtf8(row.memory.content, chars));
      out["truncated"] = true;
    }
    return out;
  };
  json items = json::array();
  bool truncated = false;
  std::optional<std::int64_t> nextBefore;
  std::optional<std::string> nextBeforeUpdated;
  std::optional<std::int64_t> searchTotal;
  bool searchTotalExact = true;
  std::optional<int> nextOffset;
  if (const std::string* query = lastParam(params, "q")) {
    if (filter.beforeId) return errorReply(400, "\"before_id\" pages a listing; a search (\"q\") has no pages");
    if (filter.beforeUpdated) return errorReply(400, "\"before_updated\" pages a listing; a search pages by \"offset\"");
    // An empty q is more likely a client's mistake than a wish for the plain listing, whose
    // items have no snippet and score.
    if (query->empty()) return errorReply(400, "\"q\" must not be empty; leave it out to list the newest memories");
    if (retired != RetiredMemories::hidden) {
      return errorReply(400, "a search (\"q\") finds live memories only; list with include=retired instead");
    }
    SearchFilter search;
    search.since = since;
    search.until = until;
    search.query = *query;
    search.project = filter.project;
    search.type = filter.type;
    search.tags = filter.tags;
    search.limit = filter.limit;
    search.author = filter.author;
    search.noProject = filter.noProject;
    if (sort != nullptr) {
      search.order = *sort == "newest"    ? SearchOrder::newest
                     : *sort == "updated" ? SearchOrder::updated
                                          : SearchOrder::relevance;
    }
    search.viewer = filter.viewer;
    if (const std::string* floor = lastParam(params, "min_score")) {
      double value = -1;
      const char* end = floor->data() + floor->size();
      const auto [ptr, ec] = std::from_chars(floor->data(), end, value);
      if (floor->empty() || ec != std::errc() || ptr != end || !(value >= 0 && value <= 1)) {
        return errorReply(400, "\"min_score\" must be a number from 0 to 1");
      }
      search.minScore = value;
    }
    if (const std::string* prefix = lastParam(params, "prefix")) {
      if (*prefix != "0" && *prefix != "1") return errorReply(400, "\"prefix\" must be 1 or 0");
      search.prefix = *prefix == "1";
    }
    if (const std::string* offset = lastParam(params, "offset")) {
      int value = -1;
      const char* end = offset->data() + offset->size();
      const auto [ptr, ec] = std::from_chars(offset->data(), end, value);
      if (offset->empty() || ec != std::errc() || ptr != end || value < 0 || value + search.limit > kSearchDepth) {
        return errorReply(400, "\"offset\" must be a whole number from 0 (a search pages down to its " +
                                   std::to_string(kSearchDepth) + "th result)");
      }
      search.offset = value;
    }
    if (const std::string* by = lastParam(params, "by")) {
      if (*by == "words") {
        search.mode = SearchMode::words;
      } else if (*by == "meaning") {
        search.mode = SearchMode::meaning;
      } else if (*by != "both") {
        return errorReply(400, "\"by\" must be words, meaning or both");
      }
    }
    const SearchResult found = searchMemories(*context.store, search);
    if (!found.error.empty()) return storeFailure(found.error);
    searchTotal = found.total;
    searchTotalExact = found.totalExact;
    if (found.more) nextOffset = search.offset + static_cast<int>(found.hits.size());
    std::size_t contentBytes = 0;
    for (const auto& hit : found.hits) {
      // The answer's bound: matches past it are left out, a first one larger than it comes cut.
      const std::size_t size = hit.row.memory.content.size();
      if (contentBytes + size > kMaxListContentBytes) {
        truncated = true;
        if (!items.empty()) {
          nextOffset = search.offset + static_cast<int>(items.size());
          break;
        }
        StoredMemory cut = hit.row;
        cut.memory.content.resize(cutUtf8(cut.memory.content, kMaxListContentBytes).size());
        json answer = item(cut, cut.memory.content.size());
        answer["truncated"] = true;
        addSearchFields(answer, hit);
        items.push_back(std::move(answer));
        nextOffset = search.offset + 1;
        break;
      }
      contentBytes += size;
      json answer = item(hit.row, size);
      addSearchFields(answer, hit);
      items.push_back(std::move(answer));
    }
  } else {
    if (sort != nullptr && *sort == "relevance") return errorReply(400, "a listing (no \"q\") is sorted newest or updated");
    if (sort != nullptr && *sort == "updated") filter.order = ListOrder::updated;
    ListingPlan plan = planListing(*context.store, filter, kMaxListContentBytes);
    if (!plan.error.empty()) return storeFailure(plan.error);
    if (!plan.whole) {
      // Too long to be made whole: made as the client takes it, with the same bytes.
      const std::size_t count = plan.ids.size();
      std::string end = "]";
      if (plan.more) end += ",\"next_before_id\":" + std::to_string(plan.ids.back());
      if (plan.more && filter.order == ListOrder::updated) {
        end += ",\"next_before_updated\":" + dumpJson(json(plan.updatedAts.back()));
      }
      end += "}";
      Reply reply{200, "{\"success\":true,\"count\":" + std::to_string(count) + ",\"memories\":[", {}};
      reply.producer = std::make_shared<ListingParts>(*context.store, filter, std::move(plan), kMaxListContentBytes,
                                                      chars, item, std::move(end));
      return reply;
    }
    const ListResult& listed = *plan.whole;
    for (const auto& row : listed.memories) items.push_back(item(row, row.memory.content.size()));
    if (listed.firstCut) items.back()["truncated"] = true;
    if (listed.more && !listed.memories.empty()) {
      nextBefore = listed.memories.back().id;
      if (filter.order == ListOrder::updated) nextBeforeUpdated = listed.memories.back().updatedAt;
    }
  }
  const std::size_t count = items.size();
  json answer{{"success", true}, {"count", count}, {"memories", std::move(items)}};
  if (nextBefore) answer["next_before_id"] = *nextBefore;
  if (nextBeforeUpdated) answer["next_before_updated"] = *nextBeforeUpdated;
  if (searchTotal) {
    answer["total"] = *searchTotal;
    answer["total_exact"] = searchTotalExact;
  }
  if (nextOffset) answer["next_offset"] = *nextOffset;
  if (truncated) answer["truncated"] = true;
  return jsonReply(200, answer);
}

Reply notFoundReply(std::string_view method, std::string_view path) {
  return errorReply(404, "no such endpoint: " + std::string(method) + " " + std::string(path));
}

Reply methodNotAllowedReply(std::string_view method, std::string_view allowed) {
  Reply reply = errorReply(405, "method " + std::string(method) + " is not allowed here; use " + std::string(allowed));
  reply.headers.emplace_back("Allow", std::string(allowed));
  return reply;
}

}  // namespace service
