// What the files of the SQLite store share that needs no open store: the shape of the database,
// statements and their values, and the steps that work on a connection or a path alone (not
// for use outside service/store/sqlite/).
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "service/store/backend.h"  // the tags helpers both stores share
#include "service/store/ranking.h"
#include "service/store/store.h"

namespace service::sqlite {

// The schema this code writes. 0 with a memories table is the first layout (no identity
// column, no full-text index); 2 indexed the content as one field; 3 indexes the heading line,
// the body, the tags and the project as fields of their own, with the tokenizer "tolv"; 4 adds
// the members table and each memory's author; 5 each memory's updated time and retirement, the
// revisions of changed memories and the mirrored files with the places of their memories; 6
// indexes each word's impact band beside it; 7 the sessions of the HTTP interfaces; 8 the table
// of the memories' vectors; 9 the index of updated times and the groups a clean-up kept
// (tidy_keeps); 10 each memory's scope (shared or private) and each member's default scope.
inline constexpr int kSchemaVersion = 10;
// The version that indexes the fields (schema.cpp, setUpFieldIndex).
inline constexpr int kFieldsVersion = 3;
// The version that adds the members table and each memory's author (members.cpp).
inline constexpr int kMembersVersion = 4;
// The version that adds updated and retired times, revisions and mirrored files (schema.cpp,
// addLifecycle).
inline constexpr int kLifecycleVersion = 5;
// The version whose index holds the impact bands (schema.cpp, setUpImpactBands).
inline constexpr int kBandsVersion = 6;
// The version that adds the tables of the page's and MCP's sessions (sessions.cpp).
inline constexpr int kSessionsVersion = 7;
// The version that adds the memories' vectors (vectors.cpp).
inline constexpr int kVectorsVersion = 8;
// The version that orders listings by updated time and keeps the groups a clean-up kept
// (schema.cpp, addTidyKeeps).
inline constexpr int kTidyVersion = 9;
// The version that adds each memory's scope and each member's default one (members.cpp,
// addScopes).
inline constexpr int kScopeVersion = 10;

// The first character of a field value that the tokenizer reads as the heading (each token is
// indexed plainly and once more with this mark before it, so the heading's words have short
// lists of their own) or as the project (indexed as one marked token, the whole name).
inline constexpr char kHeadingMark = '\x01';
inline constexpr char kProjectMark = '\x02';
// The heading column's value from version 5 on: kImpactMark, 'h' when the content's first line
// is its heading (else 'n'), the tags, kFieldEnd and the whole content. The tokenizer yields the
// heading line's tokens and, for each word of the memory whose impact (impactOf) reaches a band,
// one band twin (bandTwin): so the memories in which a word weighs most have short lists of
// their own, whatever their age, and a search can tell how much a memory missing from them can
// score at most.
inline constexpr char kImpactMark = '\x03';
inline constexpr char kFieldEnd = '\x04';
// A query phrase of kBandMark, the band's digit and a word asks for the word's band twin.
inline constexpr char kBandMark = '\x05';

// PRAGMA application_id of the service's databases ("tolv"), set when one is created.
inline constexpr std::int64_t kApplicationId = 0x746f6c76;

inline constexpr const char* kRowColumns = "id, server, type, content, tags, project, confidence, stored_at";
inline constexpr const char* kRowColumnsWithAuthor =
    "id, server, type, content, tags, project, confidence, stored_at, author";
inline constexpr const char* kRowColumnsWithTimes =
    "id, server, type, content, tags, project, confidence, stored_at, author, updated_at, retired_at";
inline constexpr const char* kRowColumnsFull =
    "id, server, type, content, tags, project, confidence, stored_at, author, updated_at, retired_at, scope";
// The row columns a database of schema `version` has, as readRow reads them.
inline const char* rowColumnsOf(int version) {
  return version >= kScopeVersion       ? kRowColumnsFull
         : version >= kLifecycleVersion ? kRowColumnsWithTimes
         : version >= kMembersVersion   ? kRowColumnsWithAuthor
                                        : kRowColumns;
}

// The write-ahead log is cut back to this size after a reset.
inline constexpr const char* kJournalSizeLimit = "PRAGMA journal_size_limit = 67108864";

// Connections read the database file through a memory map rather than copying each page into a
// cache of their own: a search touches many pages of the index. Each connection maps the file
// on its own, and a page read through the maps of two connections counts twice in the
// process's resident size (VmRSS), though the kernel holds it once in its page cache: 64
// readers with a map of 1 GiB each over a large file showed 3 GB resident with 37 MB of private
// memory, which is what monitoring and the kernel's choice of a process to end under memory
// pressure look at. So the maps of one store's connections share kMapBudget between them, and
// none maps more than twice the file with kMapSlack to grow into (mapSizeFor).
inline constexpr std::int64_t kMapBudget = std::int64_t{1} << 30;
inline constexpr std::int64_t kMapSlack = std::int64_t{64} << 20;
// The mmap_size of each connection of a store over a file of `fileBytes` with `connections`
// connections in all (SQLite reads the rest of a larger file into its page cache as usual).
std::int64_t mapSizeFor(std::int64_t fileBytes, int connections);

// The index of one answer's memories that its snippets are taken from, on each connection that
// searches (in memory): the tokenizer of memories_fts.
inline constexpr const char* kCreateSnippetIndex =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.search_hits USING fts5(content, tokenize='tolv')";

// A prepared statement, finalized when it goes out of scope.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt); }
};

// Resets a statement for its next use when it goes out of scope.
struct ResetAfter {
  sqlite3_stmt* stmt;
  ~ResetAfter() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

// The writer connection's statements, prepared once (schema.cpp: prepareWriterStatements).
struct WriterStatements {
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* find = nullptr;
  sqlite3_stmt* updateTags = nullptr;
  sqlite3_stmt* remove = nullptr;
  sqlite3_stmt* select = nullptr;  // one row by id
  sqlite3_stmt* update = nullptr;  // every column but id and stored_at
  sqlite3_stmt* revise = nullptr;  // a revision of the row as `select` read it
  sqlite3_stmt* storeVector = nullptr;  // one memory's vector of one model
  // A batch's transaction and savepoints (writer.cpp prepares them at their first use).
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* savepoint = nullptr;
  sqlite3_stmt* release = nullptr;

  void finalize() {
    for (sqlite3_stmt** stmt :
         {&insert, &find, &updateTags, &remove, &select, &update, &revise, &storeVector, &begin, &commit, &savepoint,
          &release}) {
      sqlite3_finalize(*stmt);
      *stmt = nullptr;
    }
  }
};

// Which file a path named: its device and inode.
struct FileIdentity {
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

// --- support.cpp
// `what` and SQLite's message of the last failure on `db`.
std::string lastMessage(sqlite3* db, const std::string& what);
// What SQLite's result code `rc` comes to: a full disk, another program's lock held past the
// busy timeout (unavailable), or failed.
StoreCode codeOf(int rc);
// The last failure on `db` as a call answers it: lastMessage, with codeOf its result code.
StoreError lastError(sqlite3* db, const std::string& what);
// Binds `text` to parameter `index`; the text must outlive the statement's step (a null
// destructor tells SQLite not to copy it).
int bindText(sqlite3_stmt* stmt, int index, const std::string& text);
int bindOptional(sqlite3_stmt* stmt, int index, const std::optional<std::string>& text);
std::string columnText(sqlite3_stmt* stmt, int column);
// The row read from the columns kRowColumns names, starting at `first` (with the author, then the
// updated and retired times, then the scope, when the statement selects them after them:
// rowColumnsOf).
StoredMemory readRow(sqlite3_stmt* stmt, int first);
// The identity of a memory: a hash of server, project (absent and empty differ) and content, and
// for a private memory its scope and author (so that one member's private copy of a text is a
// memory of its own, while shared ones are stored once, as before scopes).
std::int64_t identityOf(const std::string& server, const std::optional<std::string>& project,
                        const std::string& content);
std::int64_t identityOf(const Memory& memory);
int execute(sqlite3* db, const char* sql);
// One integer from a statement without parameters (a pragma, a count); -1 when it fails.
std::int64_t queryInteger(sqlite3* db, const char* sql);
bool isInMemoryPath(const std::string& path);

// The condition that a row of memories (alias m) is one `viewer` may see, with " AND " before
// it: shared, or private to the viewer's author (the parameter ?kViewerParam, numbered past
// every other a statement has, which bindViewer binds); "" when the viewer sees every memory or
// the database (of a version before kScopeVersion) holds none private. Every read of memories
// takes its rule from here.
inline constexpr int kViewerParam = 99;
std::string visibleSql(const Viewer& viewer, int version);
// Binds ?kViewerParam of a statement that has it.
int bindViewer(sqlite3_stmt* stmt, const Viewer& viewer);
// True when the database holds a memory `viewer` may not see (a private memory of another
// author): a search then reads each candidate's row to leave those out.
bool hidesAny(sqlite3* db, const Viewer& viewer, int version);

// The condition that a row of memories (alias m) passes a project, type, tags and author
// filter, with its parameters numbered from `first`: ?first the project or NULL, ?first+1 the
// type or NULL, ?first+2 the wanted tags as a JSON array ('[]': any), and with `byAuthor` (only
// then is the author column read, so that a database without one is read too) ?first+3 the
// author, a plain equality that the index of authors serves. A row whose tags are not JSON has
// none. bindFilter binds them (the author when it is set).
// With `timeAt` (not 0), the row's updated time is also within the window of the parameters
// ?timeAt (since) and ?timeAt+1 (until), either NULL for an open end; `retired` adds the
// condition on the row's retirement (included: none, for a database without the column), and
// `noProject` the condition that the row has no project. The condition that `viewer` may see
// the row (visibleSql) ends it; bindFilter binds it too.
std::string filterSql(const Viewer& viewer, int version, int first, bool byAuthor, int timeAt = 0,
                      RetiredMemories retired = RetiredMemories::included, bool noProject = false);
int bindFilter(sqlite3_stmt* stmt, const Viewer& viewer, int first, const std::optional<std::string>& project,
               const std::optional<std::string>& type, const std::string& tagsJson,
               const std::optional<std::string>& author, int timeAt = 0,
               const std::optional<std::string>& since = std::nullopt,
               const std::optional<std::string>& until = std::nullopt);

// --- schema.cpp
std::string setSync(sqlite3* db, SyncSetting sync);
// Creates the tables of a new database, or brings an older one to kSchemaVersion, in one
// transaction.
std::string setUpSchema(sqlite3* db, const std::string& path);
std::string prepareWriterStatements(sqlite3* db, WriterStatements& s);

// --- schema.cpp: the upgrade to kTidyVersion, inside setUpSchema's transaction.
std::string addTidyKeeps(sqlite3* db);
// --- schema.cpp: the upgrade to kLifecycleVersion, inside setUpSchema's transaction.
std::string addLifecycle(sqlite3* db);

// --- members.cpp
// The upgrade to kMembersVersion, inside setUpSchema's transaction: each memory's author
// ("owner" for those stored before) and the members table.
std::string addMembersAndAuthors(sqlite3* db);
// The upgrade to kScopeVersion, inside setUpSchema's transaction: each memory's scope (shared for
// those stored before, so that nothing seen before is hidden) and each member's default scope
// (private until set). Does nothing a second time.
std::string addScopes(sqlite3* db);

// --- sessions.cpp
// The upgrade to kSessionsVersion, inside setUpSchema's transaction: the tables of the page's
// sessions and of MCP's 2025 sessions.
std::string addSessionTables(sqlite3* db);
// --- vectors.cpp
// The upgrade to kVectorsVersion, inside setUpSchema's transaction: the table of the memories'
// vectors, emptied of a memory's vectors when its text changes or it is forgotten (vectors.cpp).
std::string addVectorTable(sqlite3* db);

// --- file_guard.cpp
FileIdentity identityOfPath(const std::string& file);
// Before a read-write open: refuses links at the database, -wal and -shm paths, takes group
// and other access away by descriptor, and creates a missing database 0600.
std::string guardFiles(const std::string& path);
// Sets the application id, on the writing connection, before the journal mode changes.
std::string claimDatabase(sqlite3* db, const std::string& path);

// --- tokenizer.cpp
// Registers the tokenizer "tolv" on `db` (every connection that reads or writes memories_fts
// needs it).
std::string registerTokenizer(sqlite3* db);

// --- ranking.cpp
// The impact of a word in a memory, as the index stores its band: the word's weighed frequency
// over the fields (kFieldWeight) with the body normalised as if the mean body were
// kImpactReferenceLength positions long. At a search, with a mean body of `mean` positions, the
// weighed frequency that BM25F gives the word is at most the impact times
// max(1, mean / kImpactReferenceLength) (only the body's part depends on the mean, and by at
// most that factor), which bounds what a memory outside a band can score.
inline constexpr double kImpactReferenceLength = 150;
inline double impactOf(int heading, int body, int bodyPositions, int tags) {
  return kFieldWeight[0] * heading +
         kFieldWeight[1] * body / (1 - kLengthNorm[1] + kLengthNorm[1] * bodyPositions / kImpactReferenceLength) +
         kFieldWeight[2] * tags;
}
// The bands: a word of impact at least kBandFloor[k - 1] (and below kBandFloor[k]) is in band k;
// band 0 has no twin. A word of the heading line alone is in band 1.
inline constexpr int kBands = 3;
inline constexpr double kBandFloor[kBands] = {2.0, 3.5, 6.0};
inline int impactBand(double impact) {
  int band = 0;
  while (band < kBands && impact >= kBandFloor[band]) ++band;
  return band;
}
inline std::string bandTwin(const std::string& token, int band) {
  return std::string(1, kBandMark) + static_cast<char>('0' + band) + token;
}

// How tolv_rank weighs phrase i of a query: its argument i (see rankFunction).
inline constexpr double kRankIgnore = -10;        // a phrase that only selects the memories
inline constexpr double kRankProjectBoost = -20;  // a project the question names
// Registers tolv_rank(memories_fts, arguments) and tolv_totals(memories_fts) on `db`
// (tolv_totals: a blob of doubles, the memories indexed and the mean size of each column).
std::string registerRankFunction(sqlite3* db);

// --- tokenizer.cpp
// How many positions the tokenizer gives `word` in a query (1: a band twin can ask for it).
int queryPositions(sqlite3* db, const std::string& word);

}  // namespace service::sqlite
