// The PostgreSQL store's side of a mirror (mirror_run.h): the statements runMirror asks for, in
// one transaction. A file is held by an advisory lock on its identity for the transaction: a
// second mirror of the same file that another service (or connection) runs at that moment is
// refused at once (StoreCode::conflict) rather than waiting to undo what the first did.
#include <charconv>

#include "service/store/mirror_run.h"
#include "service/store/postgres/postgres_store.h"

namespace service::postgres {

namespace {

// The class of the advisory locks that hold mirrored files ("mirr" in ASCII); the files' own
// key is a hash of their identity.
constexpr const char* kFileLockClass = "1835627122";

// Carries out the single steps of a mirror on a connection it borrows. It neither begins nor ends
// the transaction: PostgresStore::mirror does both, so the steps are kept or undone together and
// the advisory locks last until that transaction ends. Each step returns an empty error on
// success.
class PostgresMirror final : public MirrorTransaction {
 public:
  PostgresMirror(PGconn* conn, int statementTimeoutMs) : conn_(conn), timeoutMs_(statementTimeoutMs) {}

  // Takes the file's lock without waiting, then reads its row. A file not mirrored before leaves
  // fileId 0 and digest empty, which saveFile later reads as a call for an insert. The lock's
  // answer is checked last, so both outputs may be filled even when conflict is returned.
  StoreError lockFile(const MirrorFile& file, std::int64_t& fileId, std::string& digest) override {
    fileId = 0;
    digest.clear();
    // The lengths keep neighbouring fields from running into each other: server "ab", kind "k",
    // project "p" and path "x" give "2:abk:1:px". Every mirror must build the key the same way, or
    // two of them would lock the same file under different keys.
    const std::string key = std::to_string(file.server.size()) + ":" + file.server + file.kind + ":" +
                            std::to_string(file.project.size()) + ":" + file.project + file.path;
    // The lock belongs to the session, so the same file locked again within this transaction
    // succeeds. hashtext yields 32 bits, so two different files can share a key, and one is then
    // refused while the other is being mirrored.
    Result locked =
        exec(conn_, std::string("SELECT pg_try_advisory_xact_lock(") + kFileLockClass + ", hashtext($1))", {key});
    if (!locked.ok() || locked.rows() != 1) return failure(locked);
    Result row = exec(conn_,
                      "SELECT id, digest FROM mirrored_files WHERE server = $1 AND kind = $2 AND project = $3 AND"
                      " path = $4",
                      {file.server, file.kind, file.project, file.path});
    if (!row.ok()) return failure(row);
    if (row.rows() == 1) {
      fileId = std::stoll(row.text(0, 0));
      digest = row.text(0, 1);
    }
    if (locked.text(0, 0) != "t") {
      return {StoreCode::conflict, "another mirror of the file " + file.path + " is under way"};
    }
    return {};
  }

  StoreError saveFile(const MirrorFile& file, const std::string& digest, const std::string& now,
                      std::int64_t& fileId) override {
    // Zero stands for a file without a row. The id from RETURNING goes back through fileId, so
    // that hold can refer to the new row.
    if (fileId == 0) {
      Result r = exec(conn_,
                      "INSERT INTO mirrored_files (server, kind, project, path, digest, mirrored_at)"
                      " VALUES ($1, $2, $3, $4, $5, $6) RETURNING id",
                      {file.server, file.kind, file.project, file.path, digest, now});
      if (!r.ok() || r.rows() != 1) return failure(r);
      fileId = std::stoll(r.text(0, 0));
      return {};
    }
    Result r = exec(conn_, "UPDATE mirrored_files SET digest = $1, mirrored_at = $2 WHERE id = $3",
                    {digest, now, std::to_string(fileId)});
    return r.ok() ? StoreError{} : failure(r);
  }

  // Appends to out without clearing it. Retired memories are not filtered out, as the query has no
  // condition on retired_at; heldOf marks them through retired instead. visibleSql's text
  // continues the WHERE clause, so the viewer limits what is returned.
  StoreError heldBy(std::int64_t fileId, const Viewer& viewer, std::vector<MirrorHeld>& out) override {
    Result r = exec(conn_,
                    std::string("SELECT ") + kRowColumns +
                        ", s.heading, s.ordinal FROM mirrored_sections AS s JOIN memories AS m ON m.id = s.memory_id"
                        " WHERE s.file_id = $1" +
                        visibleSql("$2") + " ORDER BY m.id",
                    {std::to_string(fileId), viewerParam(viewer)});
    if (!r.ok()) return failure(r);
    for (int i = 0; i < r.rows(); ++i) {
      MirrorHeld held = heldOf(r, i);
      // The section's two columns were selected after kRowColumns, so they begin at index
      // kRowColumnCount.
      held.heading = r.text(i, kRowColumnCount);
      held.ordinal = std::stoi(r.text(i, kRowColumnCount + 1));
      out.push_back(std::move(held));
    }
    return {};
  }

  // Looks for a memory that is not retired and has the probe's identity. The LEFT JOIN keeps a
  // memory that no file holds; its file_id is then NULL and is reported as 0. An empty out with no
  // error means that there is none.
  StoreError findLive(const Memory& probe, std::optional<MirrorFound>& out) override {
    out.reset();
    Result r = exec(conn_,
                    "SELECT m.id, m.tags::text, s.file_id FROM memories AS m LEFT JOIN mirrored_sections AS s"
                    " ON s.memory_id = m.id WHERE m.identity = decode($1, 'hex') AND m.retired_at IS NULL",
                    {identityOf(probe)});
    if (!r.ok()) return failure(r);
    if (r.rows() == 0) return {};
    out = MirrorFound{std::stoll(r.text(0, 0)), tagsFromJson(r.text(0, 1)),
                      r.isNull(0, 2) ? 0 : std::stoll(r.text(0, 2))};
    return {};
  }

  // Finds live memories that no mirrored section holds. They must carry all the given tags, and
  // with exact no others: for the tag "a", a memory tagged "a" and "b" matches only when exact is
  // false. Order and repetition of tags do not matter to jsonb containment.
  StoreError unheld(const std::string& server, const std::string& project, const std::vector<std::string>& tags,
                    bool exact, const Viewer& viewer, std::vector<MirrorHeld>& out) override {
    Result r = exec(conn_,
                    std::string("SELECT ") + kRowColumns +
                        " FROM memories AS m WHERE m.server = $1 AND m.project = $2 AND m.retired_at IS NULL"
                        " AND m.tags @> $3::jsonb AND (NOT $4::boolean OR m.tags <@ $3::jsonb)"
                        " AND NOT EXISTS (SELECT 1 FROM mirrored_sections AS s WHERE s.memory_id = m.id)" +
                        visibleSql("$5") + " ORDER BY m.id",
                    {server, project, tagsToJson(tags), exact ? "true" : "false", viewerParam(viewer)});
    if (!r.ok()) return failure(r);
    for (int i = 0; i < r.rows(); ++i) out.push_back(heldOf(r, i));
    return {};
  }

  // The parameter $7 fills both stored_at and updated_at, so a new memory starts with the two
  // equal. An empty author is stored as kOwnerAuthor.
  StoreError insert(const Memory& memory, const std::string& now, std::int64_t& id) override {
    Result r = exec(conn_,
                    "INSERT INTO memories (server, type, content, tags, project, confidence, stored_at, identity,"
                    " author, updated_at, scope) VALUES ($1, $2, $3, $4::jsonb, $5, $6::double precision, $7,"
                    " decode($8, 'hex'), $9, $7, $10) RETURNING id",
                    {memory.server, memory.type, memory.content, tagsToJson(memory.tags), memory.project,
                     number(memory.confidence), now, identityOf(memory),
                     memory.author.empty() ? std::string(kOwnerAuthor) : memory.author,
                     std::string(scopeName(memory.scope))});
    if (!r.ok() || r.rows() != 1) return failure(r);
    id = std::stoll(r.text(0, 0));
    return {};
  }

  StoreError replace(const MirrorHeld& held, const Memory& memory, const std::string& now) override {
    // The old text must be kept before the UPDATE overwrites it. Only a change of content makes a
    // revision; a change of type, tags or confidence alone does not.
    if (memory.content != held.memory.content) {
      StoredMemory before;
      before.id = held.id;
      before.memory = held.memory;
      before.updatedAt = held.updatedAt;
      Result kept = keepRevision(conn_, before, now);
      if (!kept.ok()) return failure(kept);
    }
    // Server, project, author, scope and stored_at stay as they are. Since the scope column is not
    // written, the identity is computed from keptScope(held, memory) rather than from memory
    // itself.
    Result r = exec(conn_,
                    "UPDATE memories SET type = $1, content = $2, tags = $3::jsonb, confidence = $4::double precision,"
                    " identity = decode($5, 'hex'), updated_at = $6 WHERE id = $7",
                    {memory.type, memory.content, tagsToJson(memory.tags), number(memory.confidence),
                     identityOf(keptScope(held, memory)), now, std::to_string(held.id)});
    return r.ok() ? StoreError{} : failure(r);
  }

  // Changes the tags alone: updated_at stays and no revision is kept, unlike replace with new
  // content.
  StoreError setTags(std::int64_t id, const std::vector<std::string>& tags) override {
    Result r =
        exec(conn_, "UPDATE memories SET tags = $1::jsonb WHERE id = $2", {tagsToJson(tags), std::to_string(id)});
    return r.ok() ? StoreError{} : failure(r);
  }

  // The condition on retired_at preserves the first retirement time. Retiring a memory again
  // matches no row and still succeeds.
  StoreError retire(std::int64_t id, const std::string& now) override {
    Result r = exec(conn_, "UPDATE memories SET retired_at = $1 WHERE id = $2 AND retired_at IS NULL",
                    {now, std::to_string(id)});
    return r.ok() ? StoreError{} : failure(r);
  }

  StoreError restore(std::int64_t id, const std::string& now) override {
    Result r =
        exec(conn_, "UPDATE memories SET retired_at = NULL, updated_at = $1 WHERE id = $2", {now, std::to_string(id)});
    return r.ok() ? StoreError{} : failure(r);
  }

  // A memory belongs to at most one section. If it is already held, by this file or another, its
  // row is moved to the new file, heading and ordinal instead of a second one being added.
  StoreError hold(std::int64_t id, std::int64_t fileId, const std::string& heading, int ordinal) override {
    Result r = exec(conn_,
                    "INSERT INTO mirrored_sections (memory_id, file_id, heading, ordinal) VALUES ($1, $2, $3, $4)"
                    " ON CONFLICT (memory_id) DO UPDATE SET file_id = EXCLUDED.file_id, heading = EXCLUDED.heading,"
                    " ordinal = EXCLUDED.ordinal",
                    {std::to_string(id), std::to_string(fileId), heading, std::to_string(ordinal)});
    return r.ok() ? StoreError{} : failure(r);
  }

 private:
  StoreError failure(const Result& r) { return describeError(conn_, r, "cannot mirror", timeoutMs_); }

  // Expects the columns of kRowColumns first in the row, as readRow does the reading. Heading and
  // ordinal are left for heldBy to fill; unheld has none.
  static MirrorHeld heldOf(const Result& r, int row) {
    const StoredMemory stored = readRow(r, row);
    MirrorHeld held;
    held.id = stored.id;
    held.memory = stored.memory;
    held.updatedAt = stored.updatedAt;
    held.retired = stored.retiredAt.has_value();
    return held;
  }

  PGconn* conn_;
  int timeoutMs_;
};

}  // namespace

MirrorResult PostgresStore::mirror(const std::vector<MirrorFile>& files) {
  MirrorResult result;
  const StoreError error = withWrite([&](PGconn* conn) -> StoreError {
    Result begun(PQexec(conn, "BEGIN"));
    if (!begun.ok()) return fail(conn, begun, "cannot mirror");
    PostgresMirror tx(conn, pool_.settings().statementTimeoutMs);
    result = runMirror(tx, files, currentTimestamp());
    if (!result.error.empty()) {
      // The outcome of the rollback is not examined: the error that stopped runMirror is the one
      // to report.
      Result rollback(PQexec(conn, "ROLLBACK"));
      return result.error;
    }
    Result committed(PQexec(conn, "COMMIT"));
    if (!committed.ok()) return fail(conn, committed, "cannot mirror");
    return {};
  });
  // After a rollback or a failed commit, result may still list files whose changes were not
  // confirmed, so the list is emptied and only the error remains.
  if (!error.empty()) {
    result.files.clear();
    result.error = error;
  }
  return result;
}

// Returns the newest revisions first, at most limit of them: with ids 4, 7 and 9 and a limit of 2,
// it gives 9 and then 7. The LEFT JOIN tells two cases apart: a visible memory without revisions
// yields one row of NULLs, while a missing memory or one hidden from the viewer yields no row, and
// both of those are reported as not found.
RevisionsResult PostgresStore::revisions(std::int64_t id, int limit, const Viewer& viewer) {
  RevisionsResult result;
  result.error = withConnection(true, [&](PGconn* conn) -> StoreError {
    // One statement: the memory and its revisions of one snapshot.
    Result r = exec(conn,
                    "SELECT r.id, r.type, r.content, r.tags::text, r.project, r.confidence, r.updated_at,"
                    " r.replaced_at FROM memories AS m LEFT JOIN LATERAL (SELECT * FROM memory_revisions AS v"
                    " WHERE v.memory_id = m.id ORDER BY v.id DESC LIMIT $2) AS r ON true WHERE m.id = $1" +
                        visibleSql("$3") + " ORDER BY r.id DESC",
                    {std::to_string(id), std::to_string(limit), viewerParam(viewer)});
    if (!r.ok()) return fail(conn, r, "cannot read revisions");
    if (r.rows() == 0) return memoryNotFound(id);
    result.revisions.clear();
    for (int i = 0; i < r.rows(); ++i) {
      if (r.isNull(i, 0)) continue;  // the memory without revisions
      Revision v;
      v.id = std::stoll(r.text(i, 0));
      v.type = r.text(i, 1);
      v.content = r.text(i, 2);
      v.tags = tagsFromJson(r.text(i, 3));
      if (!r.isNull(i, 4)) v.project = r.text(i, 4);
      const std::string confidence = r.text(i, 5);
      // from_chars ignores the locale, so the point PostgreSQL writes is read correctly
      // everywhere. Text it cannot parse, such as the empty text of a NULL, leaves confidence at
      // its initial value.
      std::from_chars(confidence.data(), confidence.data() + confidence.size(), v.confidence);
      v.updatedAt = r.text(i, 6);
      v.replacedAt = r.text(i, 7);
      result.revisions.push_back(std::move(v));
    }
    return {};
  });
  return result;
}

}  // namespace service::postgres
