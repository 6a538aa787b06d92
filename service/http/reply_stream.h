// Streamed answers (server-sent events): the writer side a handler gets, and sending what it queues on the connection.
#pragma once

#include <memory>
#include <string>

#include "service/core/mutex.h"
#include "service/http/connection.h"

namespace service::http {

/// The writer side of a streamed answer. `write` and `close` may be called from any thread;
/// what is queued is sent on the I/O thread.
class StreamState : public ReplyStream {
 public:
  StreamState(HttpServer& server, std::weak_ptr<Connection> connection)
      : server_(server), connection_(std::move(connection)) {}

  bool write(std::string bytes) override EXCLUDES(mutex_);
  void close() override EXCLUDES(mutex_);
  bool isOpen() const override EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return open_;
  }

  /// On the I/O thread: what is queued now (emptied), and whether the writer has ended.
  std::string take(bool& ended) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    scheduled_ = false;
    ended = ended_;
    return std::move(pending_);
  }
  /// On the I/O thread, while a part is being sent: the bytes queued behind it; the writer's
  /// next write lets the I/O thread know again.
  std::size_t queuedBytes() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    scheduled_ = false;
    return pending_.size();
  }
  /// On the I/O thread, when the connection is gone: from now on nothing is posted to the
  /// server, which may go away before the writer does.
  void markClosed() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    open_ = false;
    attached_ = false;
    pending_.clear();
  }

 private:
  void schedule() REQUIRES(mutex_);

  HttpServer& server_;
  std::weak_ptr<Connection> connection_;
  mutable Mutex mutex_;
  std::string pending_ GUARDED_BY(mutex_);
  bool open_ GUARDED_BY(mutex_) = true;
  bool ended_ GUARDED_BY(mutex_) = false;
  bool scheduled_ GUARDED_BY(mutex_) = false;
  bool attached_ GUARDED_BY(mutex_) = true;  // the connection is open
};

/// Starts a streamed answer on `c`: the head without a length, then the reply's `body`, then
/// what its writer gives, until the writer ends it or the client goes away.
void startStream(HttpServer& server, const ConnectionPtr& c, const Reply& reply, std::string body);

}  // namespace service::http
