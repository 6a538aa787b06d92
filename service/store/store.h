// The memory store: a table of memories with a full-text index over the content, written and
// read with bound parameters only, in one of two databases behind one interface (backend.h):
//   a file path (or ":memory:")        SQLite, embedded: one machine, one service process
//   postgresql://… or postgres://…     PostgreSQL through libpq: many processes, many machines
//
// Every call below behaves the same on both; what differs is said where it does.
//
//   Store store;
//   if (auto error = openStore(store, "memories.db", OpenMode::readWrite); !error.empty()) …
//   InsertResult r = rememberMemory(store, memory);       // on disk when it returns
//   SearchResult s = searchMemories(store, {.query = "deploy steps"});
//
// Every call is safe from many threads at once. Writes go to one writer thread that owns the
// only writing connection: the calls waiting at one moment share one transaction and one sync
// (group commit), and each call returns only once that transaction is committed and synced.
// While one batch's sync runs on a thread of its own, the writer runs the next batch. Reads run on
// connections of their own (WAL mode), so they never wait for a write and a write never waits
// for them, nor for a read transaction another program holds open.
//
// What a returned write promises (StoreSettings::sync):
//   full    the commit is synced to the disk: it survives a crash of the process and a power loss.
//   normal  the commit is in the write-ahead log: it survives a crash of the process; a power
//           loss may take the last commits (the file stays whole either way).
//
// A database file this store creates, and its -wal and -shm files, are readable by their owner
// only (0600); an existing database readable by others is tightened to 0600 (by descriptor)
// when opened for writing, and a symbolic link at any of the three paths is refused. A file is
// written to only once it is known to be this service's (PRAGMA application_id, or the schema
// of the versions before it); a -wal beside it that does not belong to it is refused. Older
// databases are upgraded in place (schema version in PRAGMA user_version). While open, a commit
// is answered only if the path still names the file written to (see StoreSettings::warn).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/core/caller.h"
#include "service/core/limits.h"
#include "service/core/memory.h"
#include "service/core/memory_change.h"
#include "service/core/secrets.h"

namespace service {

class StoreBackend;
class SemanticSearch;

/// The writes the metrics count, each once committed.
enum class WriteKind { remember, import, update, forget, restore, mirror };
inline constexpr std::size_t kWriteKinds = 6;
inline constexpr std::size_t kStoreCodes = 8;

/// What a store counts of the calls made on it, for the metrics: each failure of the database
/// by its code (unavailable, writes refused, full, failed; not the answers about the data, such
/// as no memory of an id) and each committed write by its kind. Relaxed atomic counts.
struct StoreCounters {
  std::array<std::atomic<std::uint64_t>, kStoreCodes> failures{};
  std::array<std::atomic<std::uint64_t>, kWriteKinds> writes{};
};

/// An open database. Not copyable; closed by `closeStore` or when it goes away.
struct Store {
  std::unique_ptr<StoreBackend> backend;  // the open store, whichever it is (empty: none)
  SecretPolicy secrets = SecretPolicy::mask;  // StoreSettings::secrets of the open store
  StoreCounters counters;                     // of every call made through this file's functions
  std::unique_ptr<SemanticSearch> semantic;  // recall by meaning, once started (semantic.h)
  // The same, for the searches: set once it is started (from any thread), cleared on close.
  std::atomic<SemanticSearch*> semanticLive{nullptr};

  Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();
};

/// The bound of a search's work. A word held by at most this many memories is "rare": every
/// memory holding a rare word is ranked. Memories holding only common words are looked for,
/// when the rare words' memories do not fill the answer, among the newest this many holding any
/// word, the newest this many whose heading holds one, and the newest this many holding all of
/// them; and a project the question names adds its newest this many holding a word. Larger
/// finds more of the older matches of common words, at about 4 us per ranked memory.
inline constexpr int kSearchRankBound = 250;

/// How hard the store works to keep what it answered (see the top of this file).
enum class SyncSetting {
  full,    // every commit is on the disk before its answer: survives a power loss
  normal,  // every commit is in the write-ahead log before its answer: survives a crash
};

/// How the store writes and waits.
struct StoreSettings {
  SyncSetting sync = SyncSetting::full;    // see the top of this file
  // What a write does with content that holds a credential of a known form (core/secrets.h):
  // masked before it is stored (the answer says so), refused (badInput), or stored as it is. The
  // content is scanned on the calling thread, never on the writer's.
  SecretPolicy secrets = SecretPolicy::mask;
  int busyTimeoutMs = 5000;                // a write lock held by another program is waited for this long
  int readConnections = 8;                 // reads running at once; more wait for a free connection
  int searchRankBound = kSearchRankBound;  // see kSearchRankBound
  // Told once, from a writer thread, when the path stops naming the database the store has
  // open (replaced, moved or deleted), or when the disk fails to sync a commit: from then on
  // every write fails with StoreCode::writesRefused; reads go on.
  std::function<void(const std::string&)> warn = nullptr;
  // PostgreSQL only.
  int connections = limits::kDbConnections.number();  // open at once; more calls wait for a free one
  // a statement (one waiting for a lock another program holds) is given up after this
  int statementTimeoutMs = limits::kDbStatementTimeout.number() * 1000;
  int connectTimeoutSeconds = limits::kDbConnectTimeout.number();  // a connection attempt is given up after this
  std::string password = {};  // from --db-password-file; empty: libpq's own means (~/.pgpass)
  // libpq URIs of hot standbys of the database that serve its reads of memories (the same
  // password); the primary keeps the writes, the members and the schema.
  std::vector<std::string> readReplicas = {};
  // Told when a read replica is left out (it cannot be reached, or lost a connection) and when
  // it is taken back; from the calling thread or the store's own.
  std::function<void(const std::string&)> notice = nullptr;
};

/// True when `db` names a PostgreSQL database (postgresql://… or postgres://…).
bool isPostgresUri(const std::string& db);

/// `db` as messages show it: a PostgreSQL URI without its password, a path as it is.
std::string displayedDatabase(const std::string& db);

/// What a store call came to; callers branch on the code, never on the text.
enum class StoreCode {
  ok,
  notFound,  // no memory has the id asked for
  badInput,  // the store cannot hold what it was given (PostgreSQL: a NUL character, say)
  conflict,  // the change would make the memory equal another stored one
  // The database cannot be reached at the moment (the connection was lost, the server is
  // restarting, a statement or a lock ran out of time); the call may succeed when tried again.
  // A write answered so was not acknowledged; it may still have been stored when the loss came
  // during its COMMIT, and a remember tried again then answers `duplicate`.
  unavailable,
  // The store refuses every write until it is opened again: its path names another file than
  // the one it opened, or the disk failed a sync (see StoreSettings::warn). Reads go on.
  writesRefused,
  full,    // the disk is full: this write did not fit; smaller ones, or later ones, may
  failed,  // anything else
};

/// The name the metrics give `code`: "unavailable", "writes_refused", "full", "failed", …
std::string_view storeCodeName(StoreCode code);

/// True for the codes that say the database failed (what StoreCounters::failures counts).
bool isStoreFailure(StoreCode code);

/// The outcome of a store call: `empty()` on success, else its code and what happened.
struct StoreError {
  StoreCode code = StoreCode::ok;
  std::string message;  // for people: clients are shown it; never a file's path

  bool empty() const { return code == StoreCode::ok; }
};

enum class OpenMode {
  readWrite,  // creates the file and the table when missing
  readOnly,   // the file and the table must exist
};

/// Opens the database at `path` (":memory:" for one that lives in memory only, on a single
/// connection). Read-write opening creates the file (0600) and upgrades an older schema.
/// Returns the error text, empty on success.
std::string openStore(Store& store, const std::string& path, OpenMode mode, const StoreSettings& settings = {});

/// What backupDatabase and restoreDatabase answer for a PostgreSQL database (its own tools
/// copy it whole and consistent, also while services write to it).
inline constexpr const char* kBackupIsForSqlite =
    "backup and restore are for a SQLite database; use pg_dump and pg_restore for PostgreSQL";

/// Copies the database at `path` into the new file `target` (0600; refused when it exists):
/// SQLite's online backup, one consistent moment of the database even while a service writes
/// to it. The copy is one file without a log. Returns the error, empty on success.
std::string backupDatabase(const std::string& path, const std::string& target);

/// Replaces the content of the database at `path` by that of the backup `source` (checked to be
/// this service's and whole first). Refused while any process has `path` open: run it with the
/// service stopped. Returns the error, empty on success.
std::string restoreDatabase(const std::string& path, const std::string& source);

/// Closes the database; a store that is not open is left alone.
void closeStore(Store& store);

struct InsertResult {
  std::int64_t id = 0;
  bool duplicate = false;  // an equal memory was already stored; `id` is that memory's
  StoreError error;        // empty on success
  std::vector<SecretFinding> masked = {};  // the secrets masked in the content before it was stored
};

/// Stores one memory, with `storedAt` as its time, whether or not an equal one is stored (see
/// `rememberMemory` for the de-duplicating call). Tags are kept as a JSON array text and an
/// absent project as NULL. Returns once the memory is committed.
InsertResult insertMemory(Store& store, const Memory& memory, const std::string& storedAt);

/// One stored row.
struct StoredMemory {
  std::int64_t id = 0;
  Memory memory;
  std::string storedAt;
  std::string updatedAt = {};                           // when it last changed; its storedAt until then
  std::optional<std::string> retiredAt = std::nullopt;  // set: retired (see "Retired memories" below)
};

/// Which memories a listing holds: by default the live ones only. A retired memory is one whose
/// file (mirrorFiles) no longer holds it: it is kept, with its revisions, as history, hidden from
/// searches and listings, until it is restored or forgotten.
enum class RetiredMemories {
  hidden,    // live memories only
  included,  // live and retired alike
  only,      // retired ones only
};

/// The order of a listing: by stored time (the id), or by updated time, newest first either way.
enum class ListOrder {
  newest,   // by id, newest first
  updated,  // by updated time, the last changed first (the id among equal times)
};

/// Which rows `listMemories` returns.
struct ListFilter {
  std::optional<std::string> project;    // exact match when set
  std::optional<std::string> type;       // exact match when set
  int limit = 100;                       // at most this many rows
  std::vector<std::string> tags;         // every one must be among the memory's tags
  std::optional<std::int64_t> beforeId;  // keyset cursor: only memories with a smaller id
  // Not 0: each row's content is cut to at most this many bytes (at a UTF-8 boundary).
  std::size_t contentBytesEach = 0;
  // Not 0: rows stop before their content passes this many bytes together (`more` is then set;
  // a first row larger than the bound comes cut to it, with `firstCut` set).
  std::size_t contentBytesTotal = 0;
  std::optional<std::string> author = std::nullopt;  // exact match when set: the member who stored it
  // Set: only memories updated at or after `since`, and before `until` (timestamps as the store
  // writes them; core/time_bound.h reads them from what people write).
  std::optional<std::string> since = std::nullopt;
  std::optional<std::string> until = std::nullopt;
  RetiredMemories retired = RetiredMemories::hidden;
  bool noProject = false;  // only memories without a project (`project` is then unset)
  ListOrder order = ListOrder::newest;
  // With ListOrder::updated, the cursor is the pair: memories updated before `beforeUpdated`,
  // or at that time with an id below `beforeId` (both set, or neither).
  std::optional<std::string> beforeUpdated = std::nullopt;
  Viewer viewer = {};  // whose private memories it may hold besides the shared ones (core/memory.h)
};

struct ListResult {
  std::vector<StoredMemory> memories;  // newest first
  bool more = false;                   // contentBytesTotal stopped the listing: rows older than the last may follow
  bool firstCut = false;               // the one row listed is cut to contentBytesTotal
  StoreError error;                    // empty on success
};

/// Lists stored memories, newest first.
ListResult listMemories(Store& store, const ListFilter& filter);

/// Stores one memory unless one with the same server, project and content is stored already
/// (of the same scope, and for a private one of the same author: a member's private copy of a
/// shared text, or of another's private one, is a memory of its own); then the new tags are
/// added to the stored ones, the stored type stays, and the answer names the stored memory with
/// `duplicate` set. Returns only once the memory is on disk (or the
/// store failed). Safe to call from many threads at once.
InsertResult rememberMemory(Store& store, const Memory& memory);

/// Where a write of rememberMemoryThen may be committed.
enum class WriteOn {
  writer,  // queued for the store's writer
  // On the calling thread, when the store's writer has nothing to do and the database's write
  // lock is free at once: the commit and its sync run here, and `done` is called here before
  // the call returns; else queued for the writer. For a caller whose thread has nothing else
  // to do meanwhile (the HTTP server's I/O thread while it serves one connection alone): the
  // commit then costs no hand-off between threads. It never waits for another write.
  hereIfIdle,
};

/// `rememberMemory` without waiting for the commit: `done` gets the result once the memory is on
/// disk (or the store failed), called once on the store's writer thread, or on this thread when
/// the call fails before it is queued (or, with WriteOn::hereIfIdle, was committed here). On
/// PostgreSQL the store's write loop sends it and calls `done` on its thread once its commit has
/// returned (WriteOn does not apply there).
/// `done` must not block, nor write to the store (it would wait for itself).
void rememberMemoryThen(Store& store, Memory memory, std::function<void(InsertResult)> done,
                        WriteOn where = WriteOn::writer);

/// True when rememberMemoryThen, updateMemoryThen and forgetMemoryThen return without waiting for
/// the database: on SQLite the writer thread commits them; on PostgreSQL a remember or a forget is
/// sent over libpq's asynchronous interface by the store's write loop, and a change runs on the
/// store's changes thread. A caller that must not block may use them.
bool storeQueuesWrites(const Store& store);

struct ForgetResult {
  StoreError error;  // empty on success; notFound: no memory has that id
};

/// Write calls made and not yet answered, queued or in the writer (for tests and diagnostics).
std::size_t unansweredWrites(Store& store);

struct UpdateResult {
  // With StoreCode::conflict: the changed memory would equal this other stored one (same
  // server, project and content), and nothing was changed.
  std::int64_t conflictId = 0;
  StoreError error;  // empty on success; notFound: no memory has that id; conflict: see conflictId
  std::vector<SecretFinding> masked = {};  // the secrets masked in the new content
};

/// Changes the memory `id` in place: same id and stored time, its updated time now, the full-text
/// index kept in the same transaction; a change of its content keeps the text it replaces as a
/// revision (memoryRevisions). Returns once committed (updateMemoryThen, waited for).
/// A memory `viewer` may not see is answered notFound, as by every call below that names one by
/// id; a change of its scope (MemoryChange::scope) is refused (badInput) to any but its author.
UpdateResult updateMemory(Store& store, std::int64_t id, const MemoryChange& change, const Viewer& viewer = {});

/// `updateMemory` without waiting for the commit, as rememberMemoryThen: on SQLite queued for
/// the writer thread, which commits it with the other writes waiting (group commit) and gives
/// `done` the result once the commit is on disk as StoreSettings::sync promises, called once on
/// the writer thread, or on this thread when the call fails before it is queued. PostgreSQL
/// runs the change on the store's changes thread (one at a time) and calls `done` there. `done`
/// must not block, nor write to the store.
void updateMemoryThen(Store& store, std::int64_t id, MemoryChange change, const Viewer& viewer,
                      std::function<void(UpdateResult)> done);

/// Deletes the memory `id`, live or retired, from the table and the full-text index alike, with
/// its revisions. Returns once committed (forgetMemoryThen, waited for).
ForgetResult forgetMemory(Store& store, std::int64_t id, const Viewer& viewer = {});

/// `forgetMemory` without waiting for the commit, as updateMemoryThen (PostgreSQL sends it
/// through its write loop, as rememberMemoryThen).
void forgetMemoryThen(Store& store, std::int64_t id, const Viewer& viewer, std::function<void(ForgetResult)> done);

struct GetResult {
  std::optional<StoredMemory> memory;  // set on success
  StoreError error;                    // empty on success; notFound: no memory has that id
};

/// The memory `id`, live or retired (then its retiredAt is set); notFound for one `viewer` may
/// not see (a private memory of another author), as for an id no memory has.
GetResult getMemory(Store& store, std::int64_t id, const Viewer& viewer = {});

/// A text a memory held before a change replaced it.
struct Revision {
  std::int64_t id = 0;  // of the revision: later revisions have larger ids
  std::string type;
  std::string content;
  std::vector<std::string> tags;
  std::optional<std::string> project;
  double confidence = 0;
  std::string updatedAt;   // since when the memory held it
  std::string replacedAt;  // when the change replaced it
};

struct RevisionsResult {
  std::vector<Revision> revisions;  // newest first
  StoreError error;                 // empty on success; notFound: no memory has that id
};

/// The texts the memory `id` held before, newest first, at most `limit`.
RevisionsResult memoryRevisions(Store& store, std::int64_t id, const Viewer& viewer = {}, int limit = 100);

/// What restoring a retired memory came to.
struct RestoreResult {
  bool restored = false;        // false: it was live already (nothing changed)
  std::int64_t conflictId = 0;  // with StoreCode::conflict: the live memory that holds its content
  StoreError error;             // empty on success; notFound: no memory has that id
};

/// Makes the retired memory `id` live again (its updated time now), unless a live memory of the
/// same server and project holds the same content (StoreCode::conflict, conflictId). Answered
/// as updateMemoryThen is.
void restoreMemoryThen(Store& store, std::int64_t id, const Viewer& viewer, std::function<void(RestoreResult)> done);
RestoreResult restoreMemory(Store& store, std::int64_t id, const Viewer& viewer = {});

/// What a search ranks by, once recall by meaning is started (semantic.h); before, always words.
enum class SearchMode {
  fused,    // both lists, fused
  words,    // the lexical ranking alone
  meaning,  // the nearest in meaning alone
};

/// How the hits of a search are ordered.
enum class SearchOrder {
  relevance,  // best first
  newest,     // the best kSearchDepth, newest stored first
  updated,    // the best kSearchDepth, last updated first
};

/// Which memories `searchMemories` returns.
struct SearchFilter {
  std::string query;                   // plain words; never read as search syntax
  std::optional<std::string> project;  // exact match when set
  std::optional<std::string> type;     // exact match when set
  std::vector<std::string> tags;       // every one must be among the memory's tags
  int limit = 10;
  std::optional<std::string> author = std::nullopt;  // exact match when set: the member who stored it
  // As ListFilter's: memories updated at or after `since` and before `until`. A search finds live
  // memories only.
  std::optional<std::string> since = std::nullopt;
  std::optional<std::string> until = std::nullopt;
  SearchMode mode = SearchMode::fused;
  // Hits of a lower relevance (SearchHit::relevance, 0 to 1) are left out: 0 keeps every hit.
  // Fused, each list is held to it before the fusion (semantic.h).
  double minScore = 0;
  // The last word of the query also finds the words it begins (as it is typed: "deadl" finds
  // "deadlock"), at most kPrefixWords of them, the ones most memories hold first.
  bool prefix = false;
  // The hits from this place of the ranking on (a page after the first); offset + limit at most
  // kSearchDepth.
  int offset = 0;
  bool noProject = false;  // only memories without a project (`project` is then unset)
  // The order of the hits: the ranking's, or the best kSearchDepth of the ranking in time order
  // (newest stored, or last updated, first), paged by `offset` all the same.
  SearchOrder order = SearchOrder::relevance;
  // Whose private memories it may find besides the shared ones (core/memory.h); the total counts
  // only those too.
  Viewer viewer = {};
};

/// How many words a prefix (SearchFilter::prefix) stands for at most.
inline constexpr int kPrefixWords = 8;
/// How deep into the ranking a search's pages reach (SearchFilter::offset + limit).
inline constexpr int kSearchDepth = 1000;
/// How many matching memories a search counts at most (SearchResult::total).
inline constexpr std::int64_t kSearchCount = 1000;

/// One memory found by a search.
struct SearchHit {
  StoredMemory row;
  // A short extract of the content around its best match, as written ("…" where it leaves out
  // the start or the end), and the matched words in it: the byte offset and length of each
  // (never covering a character that is not part of a matched word, whatever the text holds,
  // "**" included).
  std::string snippet;
  std::vector<std::pair<std::size_t, std::size_t>> highlights;
  // Lower is better: minus the memory's BM25F score (on PostgreSQL without the bonus for words
  // standing together, and with ts_rank's count of occurrences). 0 for a memory found by meaning
  // alone (which has no highlights either).
  double score = 0;
  // From 0 to 1, higher is better, comparable across questions, unlike the score: by words the
  // score over the most any memory could score for the question (ranking.h: relevanceOf), by
  // meaning the similarity above the floor (semantic.h: meaningRelevance), found by both the
  // greater of the two.
  double relevance = 0;
  float similarity = 0;    // the cosine of its vector and the question's (0: not compared)
  bool byWords = false;    // in the lexical list
  bool byMeaning = false;  // in the list by meaning
};

struct SearchResult {
  std::vector<SearchHit> hits;  // best first; newest first among equals
  // How many memories hold a word of the query and pass the filter (before minScore): exact up
  // to kSearchCount; past it `total` is kSearchCount and `totalExact` false. Fused, the memories
  // the list by meaning adds to them are counted too (semantic.h).
  std::int64_t total = 0;
  bool totalExact = true;
  // More hits follow this page in the ranking (SearchFilter::offset + the hits).
  bool more = false;
  // The hits are proven the best of all memories holding a word of the query (SQLite: what a
  // memory outside the candidate sets can score at most is below the last hit); false when the
  // search's bounded work could not prove it (the hits are then the best it found).
  bool exact = false;
  StoreError error;             // empty on success
};

/// The snippet of `hit` with each matched word between "**" and "**", for a reader that is told
/// so (a model); a "**" of the text itself stays as it is.
std::string markedSnippet(const SearchHit& hit);

/// The highlights of `hit` as offsets and lengths in UTF-16 code units of its snippet (as
/// JavaScript indexes a string).
std::vector<std::pair<std::size_t, std::size_t>> utf16Highlights(const SearchHit& hit);

/// How `hit` was found, as recall and REST's search say it: "words", "meaning" or "both".
const char* foundBy(const SearchHit& hit);

/// Full-text search over the heading line, body, tags and project of each memory (English
/// stemming, case and accents folded), ranked by BM25F with a bonus for words standing together
/// and for the projects the question names. The query's words follow query_words.h (identifiers
/// are also asked for by their parts; a version is one word); a memory holding any of them is
/// found; a query without words finds nothing. The work is bounded by
/// StoreSettings::searchRankBound: a memory holding only words that many others hold too may
/// be left out (see kSearchRankBound). A read-only store of a database whose index is older
/// than this version answers an error.
SearchResult searchMemories(Store& store, const SearchFilter& filter);

// --- Members: the people of a team, each with a key of their own. Only a hash of a key is
// stored (memberKeyHash); the key itself is shown once, when the member is added.

struct Member {
  std::string name;
  std::string addedAt;
  MemoryScope defaultScope = MemoryScope::private_;  // of what they remember without naming a scope
};

/// The hash a member's key is stored and looked up by: SHA-256 of the key, in hex.
std::string memberKeyHash(std::string_view key);

/// True for a name a member may have: 1 to 64 letters, digits, '.', '_', '-', '@' or '+', and not
/// "owner" (an e-mail address, as an identity provider may name a member, is one).
bool isMemberName(const std::string& name);

struct MemberChange {
  bool done = false;  // added: false when the name is taken; removed: false when there is none
  StoreError error;   // empty on success
};

/// Adds the member `name` with the hash of its key.
MemberChange addMember(Store& store, const std::string& name, const std::string& keyHash);

/// Removes the member `name`: its key stops working on the next request of every process, and
/// their sessions (the page's, MCP's) end with them.
MemberChange removeMember(Store& store, const std::string& name);

struct MemberList {
  std::vector<Member> members;  // by name
  StoreError error;             // empty on success
};

MemberList listMembers(Store& store);

struct MemberLookup {
  std::optional<std::string> name;                   // empty: no member has that key
  MemoryScope defaultScope = MemoryScope::private_;  // the member's (Member::defaultScope)
  StoreError error;                                  // empty on success
};

/// The member whose key has the hash `keyHash`, read from the database (never cached).
MemberLookup findMember(Store& store, const std::string& keyHash);

/// The member named `name`, read from the database (never cached): how a member who signs in
/// with an identity provider, named by it, is found on every request.
MemberLookup findMemberNamed(Store& store, const std::string& name);

/// Sets the scope the member `name` remembers with when a call names none (`done` false: no
/// such member).
MemberChange setMemberScope(Store& store, const std::string& name, MemoryScope scope);

}  // namespace service

namespace service {

/// What `storedValues` offers: the projects, the tags or the ids of the stored memories.
enum class StoredValueKind { project, tag, id };

struct ValuesResult {
  std::vector<std::string> values;
  bool more = false;  // further values start with the prefix
  StoreError error;   // empty on success
};

/// The distinct stored values of `kind` that start with `prefix`, for completing what a user
/// types: projects and tags in byte order, ids newest first; at most `limit`. Tags come from the
/// newest `tagScan` memories only, so the work stays bounded however many are stored. Only the
/// memories `viewer` may see give values.
ValuesResult storedValues(Store& store, StoredValueKind kind, const std::string& prefix, int limit, int tagScan,
                          const Viewer& viewer = {});

/// Memories stored now, or why they could not be counted.
struct MemoryCount {
  std::int64_t count = 0;
  StoreError error;
};

/// Counts every memory, whoever's, private ones too (a full count: callers keep it rather than
/// ask often; /metrics, which only the owner reads, shows it).
MemoryCount totalMemories(Store& store);

/// Asks the database one cheap question (PostgreSQL: on the primary, through the pool); the
/// error when it cannot be answered. What a readiness check asks.
StoreError pingStore(Store& store);

struct ChangeWatchState;

/// A watch over the database's commits, made by this process or any other. Used by one thread
/// at a time; it holds a read connection of its own.
struct ChangeWatch {
  std::unique_ptr<ChangeWatchState> state;

  ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;
  ~ChangeWatch();
};

/// What the live memories `viewer` may see are as a whole: a text that changes whenever one of
/// them is stored, changed, retired, restored or forgotten (their number, their newest change
/// and their ids), and that another member's private memories take no part in, so that a change
/// of the list is told to those who see it only. Empty for a database older than scopes (compare
/// changeMark instead); nothing when the store cannot be read now.
std::optional<std::string> listedState(Store& store, const Viewer& viewer);

/// Opens `watch` on `store` (which must stay open while the watch lives). Returns the error text.
std::string openChangeWatch(Store& store, ChangeWatch& watch);

/// A number that differs from the one before whenever a commit reached the database since
/// (SQLite's data_version, O(1)); -1 when the watch is not open or cannot read it.
std::int64_t changeMark(ChangeWatch& watch);

}  // namespace service

namespace service {

// --- Sessions of the HTTP interfaces: the page's sign-ins and MCP's 2025 sessions, kept in the
// database so that any process on it serves any request of a session and a restart of one
// signs no one out. Only the SHA-256 of a session's token is kept (sessionTokenHash); times are
// seconds since 1970 (UTC), given by the caller. Both tables are bounded when a session is
// opened: the ones past their time go first, then the oldest past the bounds.

/// The hash a session's token is kept and looked up by: SHA-256 of the token, in hex.
std::string sessionTokenHash(std::string_view token);

struct SessionChange {
  std::int64_t ended = 0;  // sessions ended by the call
  StoreError error;        // empty on success
};

/// A signed-in session of the page.
struct PageSessionRecord {
  std::string tokenHash;
  std::string member;       // who signed in: "owner", or a member's name
  std::string keyHash;      // memberKeyHash of the key they signed in with; empty: the provider named them
  bool identity = false;    // the identity provider named them (asked for by name)
  std::int64_t expiresAt = 0;
};

struct PageSessionLookup {
  std::optional<PageSessionRecord> session;  // none: no such session, or past its time
  StoreError error;
};

/// Opens `session` (a new tokenHash). The sessions past their time at `now` end first; then,
/// when the member has `perMember` sessions, their oldest; else, when there are `total`, the
/// oldest of all (bounds of at least 1).
StoreError openPageSession(Store& store, const PageSessionRecord& session, std::int64_t now, std::size_t total,
                           std::size_t perMember);

/// The session `tokenHash`, unless it has passed its time at `now`.
PageSessionLookup findPageSession(Store& store, const std::string& tokenHash, std::int64_t now);

/// Ends the session `tokenHash` (signed out, or found to name no one any more).
SessionChange endPageSession(Store& store, const std::string& tokenHash);

/// Ends every session signed in with the key of `keyHash` (an owner's key retired).
SessionChange endPageSessionsOfKey(Store& store, const std::string& keyHash);

/// A 2025 MCP session: who opened it and what its client agreed (the MCP layer's JSON).
struct McpSessionRecord {
  std::string idHash;
  std::string member;  // "owner", or a member's name: only they may use it
  std::string state;
  std::int64_t usedAt = 0;  // when last used, as last noted
};

struct McpSessionLookup {
  std::optional<McpSessionRecord> session;  // none: no such session of this member, or unused too long
  StoreError error;
};

/// Opens `session` (a new idHash). Those not used since `idleBefore` end first; then, when
/// `maxSessions` are open, the least recently used.
StoreError openMcpSession(Store& store, const McpSessionRecord& session, std::int64_t idleBefore,
                          std::size_t maxSessions);

/// The session `idHash` of `member`, unless it was not used since `idleBefore`; its use is noted
/// as `now` when it was last noted before `noteBefore` (so that a session in use writes once in
/// a while, not on every request).
McpSessionLookup useMcpSession(Store& store, const std::string& idHash, const std::string& member, std::int64_t now,
                               std::int64_t idleBefore, std::int64_t noteBefore);

/// Keeps `state` as what the session `idHash` agreed; nothing when it has ended.
SessionChange saveMcpSession(Store& store, const std::string& idHash, const std::string& state);

/// Ends the session `idHash` of `member`; `ended` 0 when there was none.
SessionChange endMcpSession(Store& store, const std::string& idHash, const std::string& member);

}  // namespace service
