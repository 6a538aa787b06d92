// The PostgreSQL store's watch over commits, which change notifications poll.
#include <functional>
#include <memory>

#include "service/store/postgres/postgres_store.h"

namespace service::postgres {

std::int64_t PostgresStore::changeMark() {
  // The server's current snapshot: which transactions have begun and which of them are still
  // running. A commit takes its transaction out of every snapshot made after it, so a snapshot
  // made after a commit differs from every one made before it, and a change is never missed
  // (the memories read after a new mark include it once committed). The mark also moves with
  // writes that are not memories (any transaction of the cluster that wrote): a notification
  // too many, never one too few. One read of shared memory; nothing is added to a write.
  std::string snapshot;
  const StoreError error = withPrimary([&](PGconn* conn) -> StoreError {
    Result r = exec(conn, "SELECT pg_current_snapshot()::text");
    if (!r.ok() || r.rows() != 1) return fail(conn, r, "cannot watch the database");
    snapshot = r.text(0, 0);
    return {};
  });
  if (!error.empty()) return -1;
  return static_cast<std::int64_t>(std::hash<std::string>{}(snapshot)&0x7fffffffffffffffULL);
}

namespace {

// A watch that asks the server for the mark each time: nothing of its own to hold.
class SnapshotWatch final : public StoreWatch {
 public:
  explicit SnapshotWatch(std::function<std::int64_t()> mark) : mark_(std::move(mark)) {}
  std::int64_t mark() override { return mark_(); }

 private:
  std::function<std::int64_t()> mark_;
};

}  // namespace

std::string PostgresStore::watch(std::unique_ptr<StoreWatch>& out) {
  out = std::make_unique<SnapshotWatch>([this] { return changeMark(); });
  return {};
}

}  // namespace service::postgres
