// The PostgreSQL store behind the backend interface (not for use outside service/store/postgres/):
// every call is one statement (or one short transaction) on a connection of the pool, answered
// once its COMMIT has returned (synchronous_commit on). There is no group commit of its own:
// PostgreSQL shares the disk syncs of commits that arrive together itself. The calls that do not
// wait (rememberThen, forgetThen) go out through the write loop, which no thread waits on; a
// change, a restore and a mirror (updateThen, restoreThen, mirrorThen) run on the store's changes
// thread.
//
// Read replicas (StoreSettings::readReplicas, hot standbys of the primary) serve the reads of
// memories (get, listings, search, counts, heading lines, completion values), each read going
// to whichever of the primary and the replicas that answer has the fewest calls under way (a
// replica when they are even). The primary keeps the writes, the members, the change watch and
// the schema. Every commit of this process notes the primary's WAL position after it, and a
// replica serves a read only once it has replayed that far, so a caller reads its own writes at
// once (the primary answers until then). A replica that cannot be reached, or that loses a
// connection, is left out (its reads go to the primary) and asked again every second by a
// thread of the store until it answers with this version's schema.
//
//   postgres_store.cpp  opening, and the lending of connections every call runs on
//   rows.cpp            a memory's row, values and filter as the statements read and bind them
//   writes.cpp          remember, insert, the import's batch, change, forget and restore
//   mirror.cpp          mirrored files (mirror_run.h)
//   reads.cpp           one memory by id, and listings
//   search.cpp          a search, ranked in one query
//   counts.cpp          counts, heading lines and stored values for completion
//   watch.cpp           the watch over commits
//   members.cpp         the members table
//   write_loop.cpp      the write loop: statements over libpq's asynchronous interface
//   sessions.cpp        the sessions of the HTTP interfaces, the count of memories, the readiness question
//   connection.cpp, schema.cpp (postgres_internal.h): libpq, the pool, the schema
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/core/clock.h"
#include "service/core/text.h"  // isUtf8: the database refuses any other text
#include "service/core/mutex.h"
#include "service/store/backend.h"
#include "service/store/vectors.h"
#include "service/store/postgres/postgres_internal.h"

namespace service::postgres {

// --- rows.cpp
// The columns of a memory's row as readRow reads them (the table as m).
constexpr const char* kRowColumns =
    "m.id, m.server, m.type, m.content, m.tags::text, m.project, m.confidence,"
    " m.stored_at, m.author, m.updated_at, m.retired_at, m.scope";
// How many columns kRowColumns names: a statement's own columns follow them.
constexpr int kRowColumnCount = 12;
StoredMemory readRow(const Result& r, int row);
// A number as PostgreSQL reads it back exactly.
std::string number(double value);
// PostgreSQL's text holds no NUL character, and libpq would cut a parameter at one: true when a
// member of `memory` holds one, which nulRefused answers.
bool holdsNul(const Memory& memory);
StoreError nulRefused();
// The condition that a row m passes the filter, its parameters numbered from `first`: project,
// type, tags (a JSON array, each must be among the memory's), author, and the window of its
// updated time, since and until (each NULL: open), and the viewer (viewerParam); addFilter adds
// them. `retired` adds the condition on the row's retirement, `noProject` the condition that it
// has no project.
std::string filterSql(int first, RetiredMemories retired, bool noProject = false);
void addFilter(Params& params, const std::optional<std::string>& project, const std::optional<std::string>& type,
               const std::vector<std::string>& tags, const std::optional<std::string>& author,
               const std::optional<std::string>& since, const std::optional<std::string>& until, const Viewer& viewer);
// The parameters filterSql takes (addFilter adds as many).
constexpr int kFilterParams = 7;
// The condition, with " AND " before it, that a row m is one the viewer `param` names may see:
// shared, or private to that author. Every read of memories takes its rule from here (through
// filterSql, or with a parameter of its own that viewerParam gives).
std::string visibleSql(const std::string& param);
// `viewer` as visibleSql's parameter: NULL for every memory, the author's name, or "" for the
// shared memories only.
std::optional<std::string> viewerParam(const Viewer& viewer);
// Keeps what `before` held as a revision of it, inside the caller's transaction (writes.cpp).
Result keepRevision(PGconn* conn, const StoredMemory& before, const std::string& replacedAt);
// The identity of a memory, the table's unique key among live memories (writes.cpp).
std::string identityOf(const std::string& server, const std::optional<std::string>& project,
                       const std::string& content);
// The same for `memory`, whose scope and, when private, author are part of it (so that a member's
// private copy of a text is a memory of its own, while shared ones are stored once).
std::string identityOf(const Memory& memory);

class PostgresStore final : public StoreBackend {
 public:
  PostgresStore(ConnectSettings settings, const StoreSettings& store, OpenMode mode,
                const std::vector<ConnectSettings>& replicas);
  ~PostgresStore() override;

  Pool& pool() { return pool_; }

  /// Asks each replica whether it answers with this version's schema (see the top of this file),
  /// then starts the thread that asks those left out again.
  void startReplicas();

  void close() override;
  InsertResult insert(const Memory& memory, const std::string& storedAt) override;
  InsertResult remember(const Memory& memory) override { return rememberAt(memory, currentTimestamp()); }
  InsertResult rememberAt(const Memory& memory, const std::string& storedAt) override;
  std::vector<InsertResult> rememberManyAt(const std::vector<TimedMemory>& memories) override;
  // Sent through the write loop: it returns at once, and `done` is called on the loop's thread.
  void rememberThen(Memory memory, std::function<void(InsertResult)> done, WriteOn where) override;
  bool queuesWrites() const override { return true; }
  // A change, a restore and a mirror are transactions of several statements, each decided by the
  // one before: they run on the store's changes thread, one at a time, and these return at once.
  void updateThen(std::int64_t id, MemoryChange change, const Viewer& viewer,
                  std::function<void(UpdateResult)> done) override;
  void restoreThen(std::int64_t id, const Viewer& viewer, std::function<void(RestoreResult)> done) override;
  void mirrorThen(std::vector<MirrorFile> files, std::function<void(MirrorResult)> done) override;
  // One statement: sent through the write loop.
  void forgetThen(std::int64_t id, const Viewer& viewer, std::function<void(ForgetResult)> done) override;
  RevisionsResult revisions(std::int64_t id, int limit, const Viewer& viewer) override;
  GetResult get(std::int64_t id, const Viewer& viewer) override;
  ListResult list(const ListFilter& filter) override;
  SearchResult search(const SearchFilter& filter) override;
  std::size_t unanswered() override {
    MutexLock lock(mutex_);
    return unanswered_;
  }
  StoreCounts counts(const std::optional<std::string>& project, int maxTags, WeeksBy weeks,
                     const Viewer& viewer) override;
  StoreError headingLines(const std::optional<std::string>& project, const Viewer& viewer,
                          std::vector<HeadingLine>& out) override;
  StoreError memoryTexts(const SimilarScope& scope, std::size_t bytesEach, std::vector<MemoryText>& out) override;
  KeepResult keepGroup(const std::vector<KeptMember>& members, const std::string& keptBy,
                       const Viewer& viewer) override;
  StoreError keptGroups(std::vector<std::vector<KeptMember>>& out) override;
  ValuesResult values(StoredValueKind kind, const std::string& prefix, int limit, int tagScan,
                      const Viewer& viewer) override;
  std::string watch(std::unique_ptr<StoreWatch>& out) override;
  StoreError listedState(const Viewer& viewer, std::string& out) override;  // counts.cpp
  MemberChange addMember(const std::string& name, const std::string& keyHash) override;
  MemberChange removeMember(const std::string& name) override;
  MemberList listMembers() override;
  MemberLookup findMember(const std::string& keyHash) override;
  MemberLookup findMemberNamed(const std::string& name) override;
  MemoryCount totalMemories() override;  // sessions.cpp
  StoreError ping() override;
  StoreError openPageSession(const PageSessionRecord& session, std::int64_t now, std::size_t total,
                             std::size_t perMember) override;
  PageSessionLookup findPageSession(const std::string& tokenHash, std::int64_t now) override;
  SessionChange endPageSessions(bool byKey, const std::string& value) override;
  StoreError openMcpSession(const McpSessionRecord& session, std::int64_t idleBefore, std::size_t maxSessions) override;
  McpSessionLookup useMcpSession(const std::string& idHash, const std::string& member, std::int64_t now,
                                 std::int64_t idleBefore, std::int64_t noteBefore) override;
  SessionChange saveMcpSession(const std::string& idHash, const std::string& state) override;
  SessionChange endMcpSession(const std::string& idHash, const std::string& member) override;
  // vectors.cpp
  StoreError pendingVectors(const std::string& model, std::int64_t afterId, int limit,
                            std::vector<PendingText>& out) override;
  void storeVectorsThen(std::string model, std::vector<MemoryVector> vectors,
                        std::function<void(StoreError)> done) override;
  StoreError readVectors(const std::string& model, std::int64_t afterMark, int limit, std::vector<MemoryVector>& out,
                         std::int64_t& nextMark) override;
  StoreError vectorModels(std::vector<VectorModelCount>& out, std::int64_t& memories) override;
  StoreError dropVectors(const std::string& model) override;
  StoreError filterMemories(const SearchFilter& filter, const std::vector<std::int64_t>& ids,
                            std::vector<SearchHit>& out) override;
  MemberChange setMemberScope(const std::string& name, MemoryScope scope) override;

 private:
  // The name of the member a query of one parameter finds.
  MemberLookup memberWhere(const char* sql, const std::string& value, const char* failure);
  // The mark of the server's current snapshot (see its definition), -1 when it cannot be read.
  std::int64_t changeMark();
  UpdateResult update(std::int64_t id, const MemoryChange& change, const Viewer& viewer);
  ForgetResult forget(std::int64_t id, const Viewer& viewer);
  RestoreResult restore(std::int64_t id, const Viewer& viewer);
  MirrorResult mirror(const std::vector<MirrorFile>& files);  // mirror.cpp
  // Runs `call` on a lent connection and returns its error. A read that finds its connection
  // lost is tried once more on a new one; a write is not (it may have been committed). A read
  // (a read of memories) may run on a replica, and runs on the primary when the replica had
  // not replayed this process's commits, lost its connection or failed as unavailable.
  StoreError withConnection(bool isRead, const std::function<StoreError(PGconn*)>& call);
  // A read that stays on the primary: the members, the change watch.
  StoreError withPrimary(const std::function<StoreError(PGconn*)>& call) { return onPrimary(true, call); }
  StoreError withWrite(const std::function<StoreError(PGconn*)>& call);
  StoreError onPrimary(bool isRead, const std::function<StoreError(PGconn*)>& call);

  // A read replica: its pool, and whether it is taken.
  struct Replica {
    Replica(ConnectSettings settings, int size) : pool(std::move(settings), size, true) {}
    Pool pool;
    std::atomic<bool> up{false};
  };
  // The replica a read goes to, or null for the primary.
  Replica* pickReplica();
  // Leaves `replica` out, saying why once.
  void leaveOut(Replica& replica, const std::string& reason);
  // Takes `replica` when it answers with this version's schema; the reason when not.
  std::string tryTakeBack(Replica& replica);
  void askReplicas();
  void stopAsking();
  void noteWritten(std::uint64_t position);
  // The changes thread: runs the changes queued by updateThen, restoreThen and mirrorThen, in
  // order. queueChange runs `change` there, or here at once on a read-only or closing store.
  void runChanges();
  void queueChange(std::function<void()> change);
  void stopWrites();
  // Counts a write submitted and not yet answered (unanswered), or answered.
  void countWrite(int delta) {
    MutexLock lock(mutex_);
    unanswered_ = static_cast<std::size_t>(static_cast<long long>(unanswered_) + delta);
  }
  InsertResult store(const char* sql, bool merges, const Memory& memory, const std::string& storedAt);
  StoreError fail(PGconn* conn, const Result& result, const std::string& what) {
    return describeError(conn, result, what, pool_.settings().statementTimeoutMs);
  }
  // fail, for a statement inside a transaction, which is then rolled back.
  StoreError failAndRollBack(PGconn* conn, const Result& result, const std::string& what) {
    StoreError error = fail(conn, result, what);
    Result rollback(PQexec(conn, "ROLLBACK"));
    return error;
  }
  // Runs `steps` (statements and their parameters) in order in one transaction: all or none.
  StoreError runInTransaction(PGconn* conn, const std::vector<std::pair<const char*, Params>>& steps,
                              const std::string& what);

  Pool pool_;
  const OpenMode mode_;
  const int rankBound_;
  Mutex mutex_;
  std::size_t unanswered_ GUARDED_BY(mutex_) = 0;

  std::vector<std::unique_ptr<Replica>> replicas_;
  std::function<void(const std::string&)> notice_;
  // The furthest WAL position after a commit of this process (0: none yet).
  std::atomic<std::uint64_t> written_{0};
  std::atomic<unsigned> nextReplica_{0};
  // The thread that asks the replicas left out again.
  Mutex askMutex_;
  CondVar askWake_;
  bool stopping_ GUARDED_BY(askMutex_) = false;
  std::thread asker_;

  // The write loops, each with a thread of its own (none on a read-only store): calls go to
  // them in turn, so that a loop's thread that waits for a core holds up its share only.
  std::vector<std::unique_ptr<WriteLoop>> loops_;
  std::atomic<unsigned> nextLoop_{0};
  WriteLoop& loop() { return *loops_[nextLoop_.fetch_add(1) % loops_.size()]; }
  Mutex changesMutex_;
  CondVar changesQueued_;
  std::deque<std::function<void()>> changes_ GUARDED_BY(changesMutex_);
  bool changesStopping_ GUARDED_BY(changesMutex_) = false;
  std::thread changesThread_;
};

}  // namespace service::postgres
