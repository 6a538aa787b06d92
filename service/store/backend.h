// The interface every store implements: the public calls of store.h hand each call to the
// backend of the open store. Two implement it: SQLite (sqlite/) and PostgreSQL (postgres/).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/store/mirror.h"
#include "service/store/stats.h"
#include "service/store/store.h"
#include "service/store/vectors.h"

namespace service {

/// A watch over one store's commits (store.h: ChangeWatch), used by one thread at a time.
class StoreWatch {
 public:
  StoreWatch() = default;
  StoreWatch(const StoreWatch&) = delete;
  StoreWatch& operator=(const StoreWatch&) = delete;
  virtual ~StoreWatch() = default;
  /// store.h: changeMark.
  virtual std::int64_t mark() = 0;
};

class StoreBackend {
 public:
  StoreBackend() = default;
  StoreBackend(const StoreBackend&) = delete;
  StoreBackend& operator=(const StoreBackend&) = delete;
  virtual ~StoreBackend() = default;

  /// Waits for the calls under way and lets go of the database; called once, before the
  /// backend is destroyed.
  virtual void close() = 0;

  virtual InsertResult insert(const Memory& memory, const std::string& storedAt) = 0;
  virtual InsertResult remember(const Memory& memory) = 0;
  /// `remember` whose result goes to `done` (store.h: rememberMemoryThen); unless the backend
  /// queues writes, it runs here.
  virtual void rememberThen(Memory memory, std::function<void(InsertResult)> done, WriteOn) {
    done(remember(memory));
  }
  virtual bool queuesWrites() const { return false; }
  /// `remember` with the time the memory was first stored (stats.h: rememberMemoryAt).
  virtual InsertResult rememberAt(const Memory& memory, const std::string& storedAt) = 0;
  /// Each of `memories` remembered in order, an equal one earlier in the list counting as stored
  /// (stats.h: rememberMemoriesAt); one result each.
  virtual std::vector<InsertResult> rememberManyAt(const std::vector<TimedMemory>& memories) = 0;
  /// `rememberManyAt` whose results go to `done` (stats.h: rememberMemoriesAtThen); unless the
  /// backend queues writes, it runs here.
  virtual void rememberManyAtThen(std::vector<TimedMemory> memories,
                                  std::function<void(std::vector<InsertResult>)> done) {
    done(rememberManyAt(memories));
  }
  /// store.h: updateMemoryThen and forgetMemoryThen (updateMemory and forgetMemory wait for them).
  /// Every call that names a memory by id answers notFound for one `viewer` may not see.
  virtual void updateThen(std::int64_t id, MemoryChange change, const Viewer& viewer,
                          std::function<void(UpdateResult)> done) = 0;
  virtual void forgetThen(std::int64_t id, const Viewer& viewer, std::function<void(ForgetResult)> done) = 0;
  /// store.h: restoreMemoryThen; mirror.h: mirrorFilesThen (the files checked already).
  virtual void restoreThen(std::int64_t id, const Viewer& viewer, std::function<void(RestoreResult)> done) = 0;
  virtual void mirrorThen(std::vector<MirrorFile> files, std::function<void(MirrorResult)> done) = 0;
  /// store.h: memoryRevisions.
  virtual RevisionsResult revisions(std::int64_t id, int limit, const Viewer& viewer) = 0;
  virtual GetResult get(std::int64_t id, const Viewer& viewer) = 0;
  virtual ListResult list(const ListFilter& filter) = 0;
  virtual SearchResult search(const SearchFilter& filter) = 0;
  virtual std::size_t unanswered() = 0;

  /// Counts, heading lines, texts and values of the memories `viewer` may see only.
  virtual StoreCounts counts(const std::optional<std::string>& project, int maxTags, WeeksBy weeks,
                             const Viewer& viewer) = 0;
  /// The heading line of every memory (of `project` when set), newest first, into `out`
  /// (findRepeatedHeadings groups them). Returns the error.
  virtual StoreError headingLines(const std::optional<std::string>& project, const Viewer& viewer,
                                  std::vector<HeadingLine>& out) = 0;
  /// The first `bytesEach` bytes (cut at a UTF-8 boundary) of the newest `scope.scan` + 1 live
  /// memories of the scope (those `scope.viewer` may see), newest first, into `out`
  /// (findSimilarMemories compares them).
  virtual StoreError memoryTexts(const SimilarScope& scope, std::size_t bytesEach, std::vector<MemoryText>& out) = 0;
  /// stats.h: keepTidyGroup (the members checked to be two or more, none twice), in one
  /// transaction: every member live at its updated time and one `viewer` may see, or nothing
  /// written.
  virtual KeepResult keepGroup(const std::vector<KeptMember>& members, const std::string& keptBy,
                               const Viewer& viewer) = 0;
  /// Every kept group, as keepGroup recorded it (less the memories forgotten since), into `out`.
  virtual StoreError keptGroups(std::vector<std::vector<KeptMember>>& out) = 0;
  virtual ValuesResult values(StoredValueKind kind, const std::string& prefix, int limit, int tagScan,
                              const Viewer& viewer) = 0;
  /// store.h: listedState, into `out`. Returns the error.
  virtual StoreError listedState(const Viewer& viewer, std::string& out) = 0;
  /// A watch over this store's commits into `out` (store.h: openChangeWatch); the error, empty
  /// on success. It is asked for a mark only while this backend is the store's (changeMark).
  virtual std::string watch(std::unique_ptr<StoreWatch>& out) = 0;

  virtual MemberChange addMember(const std::string& name, const std::string& keyHash) = 0;
  virtual MemberChange removeMember(const std::string& name) = 0;
  virtual MemberList listMembers() = 0;
  virtual MemberLookup findMember(const std::string& keyHash) = 0;
  virtual MemberLookup findMemberNamed(const std::string& name) = 0;

  /// store.h: totalMemories and pingStore.
  virtual MemoryCount totalMemories() = 0;
  virtual StoreError ping() = 0;

  /// store.h: the sessions of the HTTP interfaces.
  virtual StoreError openPageSession(const PageSessionRecord& session, std::int64_t now, std::size_t total,
                                     std::size_t perMember) = 0;
  virtual PageSessionLookup findPageSession(const std::string& tokenHash, std::int64_t now) = 0;
  /// Ends the page session of the token hash `value` (`byKey` false), or every one signed in
  /// with the key hash `value`.
  virtual SessionChange endPageSessions(bool byKey, const std::string& value) = 0;
  virtual StoreError openMcpSession(const McpSessionRecord& session, std::int64_t idleBefore,
                                    std::size_t maxSessions) = 0;
  virtual McpSessionLookup useMcpSession(const std::string& idHash, const std::string& member, std::int64_t now,
                                         std::int64_t idleBefore, std::int64_t noteBefore) = 0;
  virtual SessionChange saveMcpSession(const std::string& idHash, const std::string& state) = 0;
  virtual SessionChange endMcpSession(const std::string& idHash, const std::string& member) = 0;

  /// vectors.h: the memories' vectors.
  virtual StoreError pendingVectors(const std::string& model, std::int64_t afterId, int limit,
                                    std::vector<PendingText>& out) = 0;
  virtual void storeVectorsThen(std::string model, std::vector<MemoryVector> vectors,
                                std::function<void(StoreError)> done) = 0;
  virtual StoreError readVectors(const std::string& model, std::int64_t afterMark, int limit,
                                 std::vector<MemoryVector>& out, std::int64_t& nextMark) = 0;
  virtual StoreError vectorModels(std::vector<VectorModelCount>& out, std::int64_t& memories) = 0;
  virtual StoreError dropVectors(const std::string& model) = 0;
  virtual StoreError filterMemories(const SearchFilter& filter, const std::vector<std::int64_t>& ids,
                                    std::vector<SearchHit>& out) = 0;
  virtual MemberChange setMemberScope(const std::string& name, MemoryScope scope) = 0;
};

/// Applies the store's secret policy to `content` before it is written (StoreSettings::secrets):
/// masks what it finds (into `masked`), or refuses (badInput, naming the kinds, never the bytes).
StoreError keepSecretsOut(Store& store, std::string& content, std::vector<SecretFinding>& masked);

/// A memory's tags as both stores keep them: a JSON array of strings.
std::string tagsToJson(const std::vector<std::string>& tags);
/// The tags of `text` (a JSON array; its strings only); nullopt when it is no array.
std::optional<std::vector<std::string>> parseTags(const std::string& text);
/// The same, with no tags for what is no array.
std::vector<std::string> tagsFromJson(const std::string& text);

/// A pair of characters a snippet's matches are marked by while it is made, chosen from the
/// private use area so that neither occurs in any of `texts` (the snippets' contents): the
/// marks can never be mistaken for text.
std::pair<std::string, std::string> snippetMarks(const std::vector<const std::string*>& texts);
/// The snippet `marked` with matches between `open` and `close`, into its plain text and the
/// byte ranges of the matches in it (SearchHit::snippet and highlights).
void unmarkSnippet(const std::string& marked, const std::string& open, const std::string& close, SearchHit& hit);
/// Counts `error` in the store's counters when it is a failure of the database.
void noteOutcome(Store& store, const StoreError& error);
/// Counts a write of `kind` that came to `error` (a committed one when empty).
void noteWrite(Store& store, WriteKind kind, const StoreError& error);

/// The refusal (badInput) of `change` to memory `m` when `viewer` is not its author and the change
/// would make it private or shared; empty when it may be made.
StoreError checkScopeChange(const Memory& m, const MemoryChange& change, const Viewer& viewer);

/// What every call answers on a store that is not open.
StoreError storeNotOpen();
/// What both stores answer for an id no memory has (StoreCode::notFound).
StoreError memoryNotFound(std::int64_t id);
/// What both stores answer for a change that would make a memory equal memory `otherId`
/// (StoreCode::conflict; the result's conflictId names it).
StoreError memoryConflict(std::int64_t otherId);
/// What both stores answer for a group to keep whose memory `id` changed, went or was retired
/// since it was shown (StoreCode::conflict; the result's conflictId names it).
StoreError keptMemoryChanged(std::int64_t id);

/// Opens the SQLite store at `path` into `store` (sqlite/sqlite_store.cpp).
std::string openSqliteStore(Store& store, const std::string& path, OpenMode mode, const StoreSettings& settings);

/// Opens the PostgreSQL database `uri` into `store` (postgres/).
std::string openPostgresStore(Store& store, const std::string& uri, OpenMode mode, const StoreSettings& settings);

}  // namespace service
