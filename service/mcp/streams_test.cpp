// Tests of the notification streams' hub against a real store, with streams that keep what they
// are sent.
#include "service/mcp/streams.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/run_binary.h"

namespace service {
namespace {

// A stream that keeps what it is sent, and counts how often the hub asked what it watches.
class KeptStream : public ReplyStream {
 public:
  bool write(std::string bytes) override EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (!open_) return false;
    sent_ += bytes;
    changed_.notifyAll();
    return true;
  }
  void close() override EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    open_ = false;
  }
  bool isOpen() const override EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return open_;
  }

  // What a stream that watches `uris` (from now on) listens for.
  McpStreamListener watching(McpStreamHub& hub, Store& store, const std::vector<std::string>& uris) {
    const std::int64_t mark = hub.mark();
    return {nullptr, false, mark, {},
            [this, watched = watchFromNow(store, uris)]() -> std::optional<std::vector<McpWatchedResource>> {
              MutexLock lock(mutex_);
              ++asked_;
              changed_.notifyAll();
              return watched;
            }};
  }

  // Waits (far bounded) until the hub has asked `times` times what this stream watches.
  bool waitAsked(int times) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (asked_ < times) {
      if (!changed_.waitUntil(lock, until)) return asked_ >= times;
    }
    return true;
  }

  // Waits (far bounded) until what was sent holds `text`.
  bool waitSent(const std::string& text) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sent_.find(text) == std::string::npos) {
      if (!changed_.waitUntil(lock, until)) return sent_.find(text) != std::string::npos;
    }
    return true;
  }

 private:
  mutable Mutex mutex_;
  CondVar changed_;
  std::string sent_ GUARDED_BY(mutex_);
  bool open_ GUARDED_BY(mutex_) = true;
  int asked_ GUARDED_BY(mutex_) = 0;
};

// The memories a closed stream watched no longer count against the limit: a later stream hears
// of its memory's change although earlier ones had filled the limit, changed as soon as the
// stream was added.
TEST(McpStreamHub, ClosedStreamsLeaveRoomForNewOnes) {
  testsupport::TempDir dir;
  Store store;
  ASSERT_EQ(openStore(store, dir.path() + "/memories.db", OpenMode::readWrite), "");
  const InsertResult memory =
      insertMemory(store, Memory{"s", "bug", "watched later", {}, std::nullopt, 0.5}, "2026-01-01T00:00:00Z");
  ASSERT_EQ(memory.error.message, "");
  const std::string uri = "memory://" + std::to_string(memory.id);

  McpStreamHub hub(store, 2);
  auto first = std::make_shared<KeptStream>();
  ASSERT_TRUE(hub.add(first, first->watching(hub, store, {"memory://900001", "memory://900002"})));
  ASSERT_TRUE(first->waitAsked(1));
  first->close();

  auto later = std::make_shared<KeptStream>();
  ASSERT_TRUE(hub.add(later, later->watching(hub, store, {uri})));
  MemoryChange change;
  change.content = "watched, and changed";
  ASSERT_TRUE(updateMemory(store, memory.id, change).error.empty());
  EXPECT_TRUE(later->waitSent("\"uri\":\"" + uri + "\"")) << "no notifications/resources/updated";
}

}  // namespace
}  // namespace service
