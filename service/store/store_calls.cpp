// The public calls of store.h: each goes to the backend of the open store (backend.h).
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>

#include "service/core/key.h"
#include "service/core/text.h"
#include "service/store/backend.h"
#include "service/store/semantic.h"
#include "service/store/semantic_search.h"

namespace service {

Store::Store() = default;

std::string_view storeCodeName(StoreCode code) {
  switch (code) {
    case StoreCode::ok: return "ok";
    case StoreCode::notFound: return "not_found";
    case StoreCode::badInput: return "bad_input";
    case StoreCode::conflict: return "conflict";
    case StoreCode::unavailable: return "unavailable";
    case StoreCode::writesRefused: return "writes_refused";
    case StoreCode::full: return "full";
    case StoreCode::failed: return "failed";
  }
  return "failed";
}

bool isStoreFailure(StoreCode code) {
  return code == StoreCode::unavailable || code == StoreCode::writesRefused || code == StoreCode::full ||
         code == StoreCode::failed;
}

void noteOutcome(Store& store, const StoreError& error) {
  if (isStoreFailure(error.code)) {
    store.counters.failures[static_cast<std::size_t>(error.code)].fetch_add(1, std::memory_order_relaxed);
  }
}

void noteWrite(Store& store, WriteKind kind, const StoreError& error) {
  noteOutcome(store, error);
  if (error.empty()) store.counters.writes[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
}

Store::~Store() { closeStore(*this); }

std::optional<std::vector<std::string>> parseTags(const std::string& text) {
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_array()) return std::nullopt;
  std::vector<std::string> tags;
  for (const auto& tag : parsed) {
    if (tag.is_string()) tags.push_back(tag.get<std::string>());
  }
  return tags;
}

std::vector<std::string> tagsFromJson(const std::string& text) {
  return parseTags(text).value_or(std::vector<std::string>{});
}

std::string tagsToJson(const std::vector<std::string>& tags) { return dumpJson(nlohmann::json(tags)); }

bool isPostgresUri(const std::string& db) { return db.starts_with("postgresql://") || db.starts_with("postgres://"); }

std::string displayedDatabase(const std::string& db) {
  if (!isPostgresUri(db)) return db;
  // postgresql://user:password@host/… : the password goes; so does a password=… parameter.
  std::string shown = db;
  const std::size_t authority = shown.find("://") + 3;
  const std::size_t end = shown.find_first_of("/?", authority);
  const std::size_t at = shown.rfind('@', end == std::string::npos ? shown.size() : end);
  if (at != std::string::npos && at >= authority) {
    const std::size_t colon = shown.find(':', authority);
    if (colon != std::string::npos && colon < at) shown.replace(colon + 1, at - colon - 1, "***");
  }
  for (std::size_t p = shown.find("password="); p != std::string::npos; p = shown.find("password=", p + 1)) {
    if (p > 0 && shown[p - 1] != '?' && shown[p - 1] != '&') continue;
    const std::size_t valueEnd = shown.find('&', p);
    shown.replace(p + 9, (valueEnd == std::string::npos ? shown.size() : valueEnd) - p - 9, "***");
  }
  return shown;
}

StoreError storeNotOpen() { return {StoreCode::failed, "store is not open"}; }

StoreError memoryNotFound(std::int64_t id) { return {StoreCode::notFound, "no memory has id " + std::to_string(id)}; }

StoreError checkScopeChange(const Memory& m, const MemoryChange& change, const Viewer& viewer) {
  std::string refusal = scopeChangeRefusal(m, change, viewer.author);
  if (refusal.empty()) return {};
  return {StoreCode::badInput, std::move(refusal)};
}

StoreError memoryConflict(std::int64_t otherId) {
  return {StoreCode::conflict,
          "memory " + std::to_string(otherId) + " of the same server and project holds this content already"};
}

StoreError keptMemoryChanged(std::int64_t id) {
  return {StoreCode::conflict, "memory " + std::to_string(id) + " changed or went since the group was shown"};
}

std::string memberKeyHash(std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

bool isMemberName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name == kOwnerAuthor) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-' || c == '@' || c == '+';
    if (!ok) return false;
  }
  return true;
}

std::string openStore(Store& store, const std::string& path, OpenMode mode, const StoreSettings& settings) {
  if (store.backend != nullptr) return "store is already open";
  store.secrets = settings.secrets;
  if (isPostgresUri(path)) return openPostgresStore(store, path, mode, settings);
  return openSqliteStore(store, path, mode, settings);
}

StoreError keepSecretsOut(Store& store, std::string& content, std::vector<SecretFinding>& masked) {
  masked.clear();
  if (store.secrets == SecretPolicy::off) return {};
  SecretScan scan = scanSecrets(content);
  if (scan.found.empty()) return {};
  if (store.secrets == SecretPolicy::refuse) {
    return {StoreCode::badInput, "the content holds " + describeSecrets(scan.found) +
                                     ", which this service does not store; take them out"};
  }
  content = std::move(scan.text);
  masked = std::move(scan.found);
  return {};
}

void closeStore(Store& store) {
  stopSemantic(store);
  if (store.backend == nullptr) return;
  store.backend->close();
  store.backend.reset();
}

std::size_t unansweredWrites(Store& store) { return store.backend ? store.backend->unanswered() : 0; }

InsertResult insertMemory(Store& store, const Memory& memory, const std::string& storedAt) {
  if (!store.backend) return {0, false, storeNotOpen()};
  Memory kept = memory;
  std::vector<SecretFinding> masked;
  if (StoreError refused = keepSecretsOut(store, kept.content, masked); !refused.empty()) return {0, false, refused};
  InsertResult result = store.backend->insert(kept, storedAt);
  noteWrite(store, WriteKind::import, result.error);
  result.masked = std::move(masked);
  return result;
}

void rememberMemoryThen(Store& store, Memory memory, std::function<void(InsertResult)> done, WriteOn where) {
  if (!store.backend) {
    done({0, false, storeNotOpen()});
    return;
  }
  std::vector<SecretFinding> masked;
  if (StoreError refused = keepSecretsOut(store, memory.content, masked); !refused.empty()) {
    done({0, false, refused});
    return;
  }
  store.backend->rememberThen(
      std::move(memory),
      [&store, masked = std::move(masked), done = std::move(done)](InsertResult result) mutable {
        noteWrite(store, WriteKind::remember, result.error);
        if (!masked.empty()) result.masked = std::move(masked);
        done(std::move(result));
      },
      where);
}

bool storeQueuesWrites(const Store& store) { return store.backend && store.backend->queuesWrites(); }

namespace {

// The result a call of a ...Then form gives its `done`, waited for on this thread. `start`
// makes the call with the `done` it is given.
template <typename Result, typename Start>
Result awaited(Start start) {
  std::promise<Result> promise;
  std::future<Result> result = promise.get_future();
  start([&promise](Result r) { promise.set_value(std::move(r)); });
  return result.get();
}

}  // namespace

InsertResult rememberMemory(Store& store, const Memory& memory) {
  return awaited<InsertResult>(
      [&](std::function<void(InsertResult)> done) { rememberMemoryThen(store, memory, std::move(done)); });
}

void forgetMemoryThen(Store& store, std::int64_t id, const Viewer& viewer, std::function<void(ForgetResult)> done) {
  if (!store.backend) {
    done({storeNotOpen()});
    return;
  }
  store.backend->forgetThen(id, viewer, [&store, done = std::move(done)](ForgetResult result) {
    noteWrite(store, WriteKind::forget, result.error);
    done(std::move(result));
  });
}

ForgetResult forgetMemory(Store& store, std::int64_t id, const Viewer& viewer) {
  return awaited<ForgetResult>(
      [&](std::function<void(ForgetResult)> done) { forgetMemoryThen(store, id, viewer, std::move(done)); });
}

void updateMemoryThen(Store& store, std::int64_t id, MemoryChange change, const Viewer& viewer,
                      std::function<void(UpdateResult)> done) {
  if (!store.backend) {
    done({0, storeNotOpen()});
    return;
  }
  std::vector<SecretFinding> masked;
  if (change.content) {
    if (StoreError refused = keepSecretsOut(store, *change.content, masked); !refused.empty()) {
      done({0, refused});
      return;
    }
  }
  store.backend->updateThen(id, std::move(change), viewer, [&store, masked = std::move(masked), done = std::move(done)](
                                                       UpdateResult result) mutable {
    noteWrite(store, WriteKind::update, result.error);
    if (!masked.empty()) result.masked = std::move(masked);
    done(std::move(result));
  });
}

UpdateResult updateMemory(Store& store, std::int64_t id, const MemoryChange& change, const Viewer& viewer) {
  return awaited<UpdateResult>(
      [&](std::function<void(UpdateResult)> done) { updateMemoryThen(store, id, change, viewer, std::move(done)); });
}

void restoreMemoryThen(Store& store, std::int64_t id, const Viewer& viewer, std::function<void(RestoreResult)> done) {
  if (!store.backend) {
    RestoreResult failed;
    failed.error = storeNotOpen();
    done(std::move(failed));
    return;
  }
  store.backend->restoreThen(id, viewer, [&store, done = std::move(done)](RestoreResult result) {
    noteWrite(store, WriteKind::restore, result.error);
    done(std::move(result));
  });
}

RestoreResult restoreMemory(Store& store, std::int64_t id, const Viewer& viewer) {
  return awaited<RestoreResult>(
      [&](std::function<void(RestoreResult)> done) { restoreMemoryThen(store, id, viewer, std::move(done)); });
}

RevisionsResult memoryRevisions(Store& store, std::int64_t id, const Viewer& viewer, int limit) {
  if (!store.backend) return {{}, storeNotOpen()};
  return store.backend->revisions(id, limit, viewer);
}

ListResult listMemories(Store& store, const ListFilter& filter) {
  if (!store.backend) {
    ListResult failed;
    failed.error = storeNotOpen();
    return failed;
  }
  ListResult result = store.backend->list(filter);
  noteOutcome(store, result.error);
  return result;
}

GetResult getMemory(Store& store, std::int64_t id, const Viewer& viewer) {
  if (!store.backend) return {std::nullopt, storeNotOpen()};
  GetResult result = store.backend->get(id, viewer);
  noteOutcome(store, result.error);
  return result;
}

namespace {

// The ranking's answer: fused with the nearest in meaning once recall by meaning is started.
SearchResult rankedSearch(Store& store, const SearchFilter& filter) {
  if (SemanticSearch* semantic = store.semanticLive.load()) {
    SearchResult result = semantic->search(filter);
    noteOutcome(store, result.error);
    return result;
  }
  SearchResult result = store.backend->search(filter);
  noteOutcome(store, result.error);
  for (SearchHit& hit : result.hits) hit.byWords = true;
  return result;
}

}  // namespace

SearchResult searchMemories(Store& store, const SearchFilter& filter) {
  if (!store.backend) {
    SearchResult result;
    result.error = storeNotOpen();
    return result;
  }
  if (filter.order == SearchOrder::relevance) return rankedSearch(store, filter);
  // In time order: the ranking's best kSearchDepth, ordered by their times, then the page.
  SearchFilter deepest = filter;
  deepest.offset = 0;
  deepest.limit = kSearchDepth;
  SearchResult result = rankedSearch(store, deepest);
  if (!result.error.empty()) return result;
  const bool byUpdate = filter.order == SearchOrder::updated;
  const auto key = [byUpdate](const SearchHit& hit) -> const std::string& {
    return byUpdate && !hit.row.updatedAt.empty() ? hit.row.updatedAt : hit.row.storedAt;
  };
  std::stable_sort(result.hits.begin(), result.hits.end(), [&](const SearchHit& a, const SearchHit& b) {
    const int order = key(a).compare(key(b));
    return order != 0 ? order > 0 : a.row.id > b.row.id;
  });
  const auto offset = static_cast<std::size_t>(std::clamp(filter.offset, 0, kSearchDepth));
  const auto end = std::min(result.hits.size(), offset + static_cast<std::size_t>(std::max(0, filter.limit)));
  result.more = end < result.hits.size();
  std::vector<SearchHit> page;
  for (std::size_t i = offset; i < end; ++i) page.push_back(std::move(result.hits[i]));
  result.hits = std::move(page);
  return result;
}

StoreError pendingVectors(Store& store, const std::string& model, std::int64_t afterId, int limit,
                          std::vector<PendingText>& out) {
  if (!store.backend) return storeNotOpen();
  return store.backend->pendingVectors(model, afterId, limit, out);
}

void storeVectorsThen(Store& store, const std::string& model, std::vector<MemoryVector> vectors,
                      std::function<void(StoreError)> done) {
  if (!store.backend) {
    done(storeNotOpen());
    return;
  }
  store.backend->storeVectorsThen(model, std::move(vectors), std::move(done));
}

StoreError readVectors(Store& store, const std::string& model, std::int64_t afterMark, int limit,
                       std::vector<MemoryVector>& out, std::int64_t& nextMark) {
  if (!store.backend) return storeNotOpen();
  return store.backend->readVectors(model, afterMark, limit, out, nextMark);
}

StoreError vectorModels(Store& store, std::vector<VectorModelCount>& out, std::int64_t& memories) {
  if (!store.backend) return storeNotOpen();
  return store.backend->vectorModels(out, memories);
}

StoreError dropVectors(Store& store, const std::string& model) {
  if (!store.backend) return storeNotOpen();
  return store.backend->dropVectors(model);
}

StoreError filterMemories(Store& store, const SearchFilter& filter, const std::vector<std::int64_t>& ids,
                          std::vector<SearchHit>& out) {
  if (!store.backend) return storeNotOpen();
  return store.backend->filterMemories(filter, ids, out);
}

std::string vectorBytes(const std::vector<float>& vector) {
  std::string out(vector.size() * sizeof(float), '\0');
  for (std::size_t i = 0; i < vector.size(); ++i) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &vector[i], sizeof bits);
    for (std::size_t b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return out;
}

std::vector<float> vectorFromBytes(const void* data, std::size_t bytes) {
  std::vector<float> out(bytes / sizeof(float));
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint32_t bits = static_cast<std::uint32_t>(p[i * 4]) | (static_cast<std::uint32_t>(p[i * 4 + 1]) << 8) |
                               (static_cast<std::uint32_t>(p[i * 4 + 2]) << 16) |
                               (static_cast<std::uint32_t>(p[i * 4 + 3]) << 24);
    std::memcpy(&out[i], &bits, sizeof bits);
  }
  return out;
}

MemberChange addMember(Store& store, const std::string& name, const std::string& keyHash) {
  if (!store.backend) return {false, storeNotOpen()};
  if (!isMemberName(name)) {
    return {false,
            {StoreCode::badInput, "a member's name is 1 to 64 letters, digits, '.', '_', '-', '@' or '+' (and not \"owner\")"}};
  }
  return store.backend->addMember(name, keyHash);
}

MemberChange removeMember(Store& store, const std::string& name) {
  if (!store.backend) return {false, storeNotOpen()};
  return store.backend->removeMember(name);
}

MemberList listMembers(Store& store) {
  if (!store.backend) return {{}, storeNotOpen()};
  return store.backend->listMembers();
}

MemberLookup findMember(Store& store, const std::string& keyHash) {
  if (!store.backend) return {std::nullopt, MemoryScope::private_, storeNotOpen()};
  MemberLookup found = store.backend->findMember(keyHash);
  noteOutcome(store, found.error);
  return found;
}

MemberLookup findMemberNamed(Store& store, const std::string& name) {
  if (!store.backend) return {std::nullopt, MemoryScope::private_, storeNotOpen()};
  if (!isMemberName(name)) return {};
  MemberLookup found = store.backend->findMemberNamed(name);
  noteOutcome(store, found.error);
  return found;
}

MemberChange setMemberScope(Store& store, const std::string& name, MemoryScope scope) {
  if (!store.backend) return {false, storeNotOpen()};
  if (!isMemberName(name)) return {};
  return store.backend->setMemberScope(name, scope);
}

ValuesResult storedValues(Store& store, StoredValueKind kind, const std::string& prefix, int limit, int tagScan,
                          const Viewer& viewer) {
  if (!store.backend) return {{}, false, storeNotOpen()};
  if (limit < 1) return {};
  ValuesResult result = store.backend->values(kind, prefix, limit, tagScan, viewer);
  if (!result.error.empty()) result.values.clear();
  return result;
}

std::optional<std::string> listedState(Store& store, const Viewer& viewer) {
  if (!store.backend) return std::nullopt;
  std::string state;
  if (!store.backend->listedState(viewer, state).empty()) return std::nullopt;
  return state;
}

struct ChangeWatchState {
  const Store* store = nullptr;
  const StoreBackend* backend = nullptr;  // the backend the watch was opened on
  std::unique_ptr<StoreWatch> watch;
};

ChangeWatch::ChangeWatch() = default;
ChangeWatch::~ChangeWatch() = default;

std::string openChangeWatch(Store& store, ChangeWatch& watch) {
  if (!store.backend) return storeNotOpen().message;
  auto opened = std::make_unique<ChangeWatchState>();
  opened->store = &store;
  opened->backend = store.backend.get();
  if (auto error = store.backend->watch(opened->watch); !error.empty()) return error;
  watch.state = std::move(opened);
  return {};
}

std::int64_t changeMark(ChangeWatch& watch) {
  const ChangeWatchState* watching = watch.state.get();
  // A store closed since the watch was opened has no mark.
  if (watching == nullptr || watching->store->backend.get() != watching->backend) return -1;
  return watching->watch->mark();
}

std::string markedSnippet(const SearchHit& hit) {
  std::string out;
  std::size_t at = 0;
  for (const auto& [start, length] : hit.highlights) {
    if (start < at || start + length > hit.snippet.size()) continue;
    out.append(hit.snippet, at, start - at);
    out += "**";
    out.append(hit.snippet, start, length);
    out += "**";
    at = start + length;
  }
  out.append(hit.snippet, at, std::string::npos);
  return out;
}

const char* foundBy(const SearchHit& hit) {
  if (hit.byWords && hit.byMeaning) return "both";
  return hit.byMeaning ? "meaning" : "words";
}

std::vector<std::pair<std::size_t, std::size_t>> utf16Highlights(const SearchHit& hit) {
  // UTF-16 units before each byte offset: a character of four bytes is two units, every other
  // character (or a byte that starts none) one.
  const auto units = [&](std::size_t from, std::size_t to) {
    std::size_t n = 0;
    for (std::size_t i = from; i < to && i < hit.snippet.size(); ++i) {
      const auto b = static_cast<unsigned char>(hit.snippet[i]);
      if ((b & 0xc0) != 0x80) n += b >= 0xf0 ? 2 : 1;
    }
    return n;
  };
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const auto& [start, length] : hit.highlights) out.emplace_back(units(0, start), units(start, start + length));
  return out;
}

std::pair<std::string, std::string> snippetMarks(const std::vector<const std::string*>& texts) {
  // U+E000 and U+E001, else the next pair of the area that none of the texts holds.
  const auto utf8 = [](char32_t cp) {
    return std::string{static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
  };
  for (char32_t cp = 0xE000; cp + 1 <= 0xF8FF; cp += 2) {
    std::pair<std::string, std::string> marks{utf8(cp), utf8(cp + 1)};
    const bool free = std::none_of(texts.begin(), texts.end(), [&](const std::string* t) {
      return t->find(marks.first) != std::string::npos || t->find(marks.second) != std::string::npos;
    });
    if (free) return marks;
  }
  return {utf8(0xF8FE), utf8(0xF8FF)};
}

void unmarkSnippet(const std::string& marked, const std::string& open, const std::string& close, SearchHit& hit) {
  hit.snippet.clear();
  hit.highlights.clear();
  std::size_t at = 0;
  while (at < marked.size()) {
    const std::size_t start = marked.find(open, at);
    if (start == std::string::npos) break;
    const std::size_t end = marked.find(close, start + open.size());
    if (end == std::string::npos) break;
    hit.snippet.append(marked, at, start - at);
    const std::size_t length = end - start - open.size();
    if (length > 0) hit.highlights.emplace_back(hit.snippet.size(), length);
    hit.snippet.append(marked, start + open.size(), length);
    at = end + close.size();
  }
  hit.snippet.append(marked, at, std::string::npos);
}

}  // namespace service
